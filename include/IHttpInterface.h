// The HTTP service of the agent: every transfer goes through IHttpInterface.
//
// GetHttpInstance() returns the one service of the process (creating it on first use);
// RemoveHttpInstance() releases it. Neither may race with other use of the service; the usual
// owner is vek::InitNivexCommon / vek::UninitNivexCommon. The operations themselves may be called
// from any number of threads at once, each with its own HttpRequestInfo.
//
// Transfer operations return true on success and false on failure, with the details in the
// record's fields; none throws. The order of the virtual operations is part of the ABI that the
// agent's other modules rely on: never reorder, insert or remove one.
//
// What every transfer below shares (docs/http.md tells it at length):
//
// Threads. A transfer runs on the calling thread and returns when it is done: after at most
// about nTimeout (plus up to 10 s for a ".md5" companion) for each server it tries. The library
// starts no thread of its own for it. Any number of threads may transfer at once, each
// with its own record; no lock of the library is held while a transfer runs or a caller's
// callback is called. Two downloads into one target file at the same time are not supported.
//
// The server list. A transfer "over the server list" (the record's bUseSrvDomain, true by
// default) does not go to the URL's host:
//   1. while a check of domaincfg.ini is pending (see EnableCheckDomaincfg), it reads the file
//      again if it changed since it was last read, and then forgets the remembered servers;
//   2. it tries the server remembered for its method (GET or POST), if there is one;
//   3. it tries every server of CGlobalDomainConfig::GetHttpSrvDomain(list, true) in order (the
//      remembered one again in its own place), with the URL's host replaced by the server;
//      POSTs skip the servers that contain the deployment's CDN marker;
//   4. the first server whose attempt succeeds becomes the remembered server of the method;
//   5. when every attempt failed, the failure count (GetFailCount) grows by one.
// After each failed attempt of steps 2 and 3 the record's stage callback is called
// (HttpRequestStageInfo). With bUseSrvDomain false a transfer makes one attempt on the URL's own
// host: no remembered server, no stage callback, no failure count, no look at domaincfg.ini.
//
// An attempt rewrites the record for its server, in place: strProxy becomes
// "socks5h://HOST:PORT" when bUseProxy is set and a SOCKS5 proxy is configured (otherwise it
// keeps its value); the identity header "x-nivex-uuid: UUID" is appended to vecHeaders once per
// record (bUuidHeaderAdded), and never while the host has no UUID; strUrl is upgraded to https://
// when the HTTPS switch is on (SetHttpsConf) and gets the server in place of its host;
// strCertPath becomes GetCertPath() on an upgrade with bUseCert (and certificates not disabled
// by domaincfg.ini), otherwise empty. The engine (vek::CHttpUtil) then sets nHttpCode (the final
// HTTP status, 0 without an answer) and nCurlCode (libcurl's result, 0 when the transfer
// worked; 61 for an answer in a transfer coding other than chunked, which it refuses), and the
// attempt's result is logged (source "HttpWork", level 4 on success, 3 on
// failure). After the operation the record holds the last attempt's strUrl, nHttpCode and
// nCurlCode; the operation sets httpRequestCallback itself.
//
// Verification. A GET download whose record has bCheckMd5 set when the operation starts is
// verified in every attempt: the text at strUrl + ".md5" (fetched from the server of that
// attempt with its proxy, certificate and header lines, a 10 s time limit, at most 4 KiB) must be
// the hexadecimal MD5 of the content (white space around it and letter case do not matter). A
// missing or differing companion fails that attempt only; the next server is tried. On success
// the record holds bMd5Verified true and strMd5 (lower-case hex); both are cleared when a GET
// download starts. POSTs are never verified and clear bCheckMd5.
//
// The routes of a GET download. With bUseCacheProxy set (and disable_redirect off in
// domaincfg.ini), a GET download first asks the agent's servers for another location (a POST of
// the redirect-info query, over the server list) and tries the cache proxy, then the redirect
// URL over the server list, then the caller's URL over the server list; nRequestRoute and the
// stage record say which route is running or delivered (docs/routes.md). Without it the
// caller's URL goes over the server list at once (nRequestRoute 0).
//
// Target files. A file download replaces its target only with verified content (when it
// verifies), never leaves a partial or mixed target (the resumable download excepted, see
// DownloadFileWithResumable), keeps an existing target's mode, and refuses a target that is a
// symbolic link, a directory, a FIFO, another user's file or a file with other hard links. It
// creates the target's missing directories.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "NivexExport.h"
#include "vek/HttpUtil.h"

struct HttpRequestInfo;

// Stages of a GET download that the library writes into the caller's stage record.
enum EHttpRequestStage : int32_t {
  HTTP_REQUEST_STAGE_CACHE_PROXY = 2,  // asking for and trying the cache proxy
  HTTP_REQUEST_STAGE_REDIRECT = 3,     // trying the redirect URL
  HTTP_REQUEST_STAGE_SRV_DOMAIN = 4,   // requesting over the server domain list
};

// Which route a GET download took (HttpRequestInfo::nRequestRoute).
enum ERequestRoute : uint32_t {
  REQUEST_ROUTE_SRV_DOMAIN = 0,   // the caller's URL over the server domains
  REQUEST_ROUTE_REDIRECT = 1,     // the redirect URL of the redirect-info query
  REQUEST_ROUTE_CACHE_PROXY = 2,  // the cache proxy of the redirect-info query
};

// The caller's record of a request's progress, linked through HttpRequestInfo::pStageInfo. The
// library writes eStage and calls pfnStageCallback (on the requesting thread, with no lock of
// the library held) after each failed attempt on a server domain. Owned by the caller.
//
// It must outlive the operation it is linked to; one stage record may serve several records, but
// then its callback runs on each of their threads. The library never deletes it.
struct HttpRequestStageInfo {
  // Written by every GET download as it enters a route: HTTP_REQUEST_STAGE_CACHE_PROXY while it
  // asks for and tries the cache proxy, HTTP_REQUEST_STAGE_REDIRECT for the redirect URL,
  // HTTP_REQUEST_STAGE_SRV_DOMAIN for the caller's URL over the server list (the only stage of a
  // download without bUseCacheProxy). POSTs leave it as it is.
  EHttpRequestStage eStage = HTTP_REQUEST_STAGE_SRV_DOMAIN;
  uintptr_t pContext = 0;  // handed back untouched
  // Called after each failed attempt over the server list (the remembered server or a server of
  // the list; never for a transfer with bUseSrvDomain false, a cache proxy attempt or a naked
  // transfer), before the next attempt, on the thread that runs the operation and with no lock of
  // the library held. context is pContext; domain names the server that failed (changing it has
  // no effect); request is the caller's record as the failed attempt left it (strUrl,
  // nHttpCode, nCurlCode of that attempt: HTTP 2xx with curl code 0 means the content came and
  // failed its ".md5" check). The next attempt starts from the record as the callback leaves it, so
  // it should only read it. It may call the HTTP service, also to start another transfer with
  // another record; it must not throw (the operation then ends with false and a level-2 log line).
  // Null: no callback.
  void (*pfnStageCallback)(uintptr_t context, std::string& domain,
                           HttpRequestInfo& request) = nullptr;
};

// One request: the engine record plus what the library's request path needs. Belongs to the
// caller and is used by one thread at a time; the library writes into it (the rewritten URL,
// the header list, the results, bUuidHeaderAdded and bMd5Verified).
//
// The fields of vek::HttpUtilInfo (vek/HttpUtil.h) come first. The transfers read nConnectTimeout,
// nTimeout (per attempt, ms), nPort (overrides the URL's port when 1 to 65535), strUrl,
// strPostData (the POST body), strFilePath (the target of a file download, the file of an
// upload), vecHeaders (extra header lines, sent to every server of the list) and strProxy, and
// write strUrl, strCertPath, strProxy, vecHeaders, strResponse (the answer of a transfer into
// memory), nHttpCode and nCurlCode as described at the top of this file. nErrorCode is written
// only by DownLoadFileWithMaxSpeed. A record may be used again for another operation; the fields
// each operation writes then describe that operation, the others keep what they held (a
// nFileErrorCode of an earlier call among them).
struct NIVEX_API HttpRequestInfo : public vek::HttpUtilInfo {
  // Argument order: server domains, certificate, MD5 (not the order of the operations' flags).
  // url goes to strUrl, timeout (ms) to nTimeout, filePath (empty for a transfer into memory) to
  // strFilePath; every other field has the default shown below or in vek::HttpUtilInfo.
  HttpRequestInfo(const std::string& url, unsigned int timeout, bool useSrvDomain, bool useCert,
                  bool checkMd5, const std::string& filePath);

  // Verify the content against the URL's ".md5" companion. GET downloads read it when they start
  // and never change it; PostBuffer and UploadFileByPost set it to false.
  bool bCheckMd5 = true;
  // Replace the URL's host by the servers of the list, with failover; false: one attempt on the
  // URL's own host.
  bool bUseSrvDomain = true;
  // Give the engine the CA file (GetCertPath) on an HTTPS upgrade; false: the system's CA store.
  bool bUseCert = true;
  // MD5 computation yields the CPU: the check gives it away for a moment before and after it
  // compares (vek::CSleepUtil::SleepToLimitCpu). The digest itself is computed while the bytes
  // arrive either way.
  bool bLimitCpu = false;
  // Use the configured SOCKS5 proxy when there is one; false: strProxy is left as the caller set
  // it (empty on a new record: a direct connection).
  bool bUseProxy = true;
  // GET downloads try the cache proxy and redirect URL first (the routes above; docs/routes.md).
  bool bUseCacheProxy = false;
  // Written by every GET download: the route that is running, and afterwards the one that
  // delivered (or the last one tried).
  uint32_t nRequestRoute = REQUEST_ROUTE_SRV_DOMAIN;  // an ERequestRoute
  std::string strMd5;  // hexadecimal MD5 of the content once verified; cleared when a GET starts
  // System error code (errno) of a failed write of the local file: the replacement of the target
  // after a download through memory, a target or staging file that cannot be made, the commit of
  // a direct-to-file download. Not reset by an operation; -1 on a new record.
  int32_t nFileErrorCode = -1;
  HttpRequestStageInfo* pStageInfo = nullptr;  // not owned; null: no stages, no callback
  // The transfer step of an attempt, set by each operation before its first attempt (any value
  // the caller leaves there is overwritten).
  bool (*httpRequestCallback)(vek::HttpUtilInfo&) = nullptr;
  // The MD5 check has succeeded for this record's latest GET download (cleared when one starts).
  bool bMd5Verified = false;
  // The identity header is already in vecHeaders (or the host had no UUID when the first attempt
  // of this record asked): later attempts and operations on this record add none.
  bool bUuidHeaderAdded = false;
  // The URL as the caller gave it, set when an operation over the server list starts (strUrl is
  // rewritten per attempt).
  std::string strCallerUrl;
};

class IHttpInterface {
 public:
  // Sets the process-wide HTTPS upgrade switch (CGlobalDomainConfig::SetEnableHttps; on by
  // default): while it is on, every attempt sends an http:// URL as https:// to the same host and
  // port, verifying the server against GetCertPath(). A later read of domaincfg.ini sets the
  // switch again from its https_enable (on when the file does not name it). Applies to attempts
  // that start afterwards. Always true.
  virtual bool SetHttpsConf(bool enable) = 0;
  // Forgets the remembered GET and POST servers (nothing else: no file is touched). The next
  // request over the server list starts with the first server of the list.
  virtual void CleanHttpCache() = 0;
  // The server (as written in the list, host[:port]) that served the last successful GET over
  // the server list, tried first by the next one; empty when none.
  virtual std::string GetCachedGetDomain() = 0;
  // The same for POSTs (PostBuffer, UploadFileByPost and the redirect-info query).
  virtual std::string GetCachedPostDomain() = 0;
  // url without a leading "http://" or "https://" (any letter case); any other text unchanged.
  virtual std::string RemoveProtocol(const std::string& url) = 0;
  // The CA file that HTTPS attempts verify their server against, instead of the default
  // ROOT/globalcfg/nivex.crt. The file is not looked at here: one that is missing or unreadable
  // fails each HTTPS attempt with curl code 77, one that does not hold the server's CA with
  // curl code 60. False, with the path unchanged, for an empty path (there is no way back to the
  // default but a new service); true otherwise. Applies to attempts that start afterwards.
  virtual bool SetCertPath(const std::string& path) = 0;
  // The path set by SetCertPath, else the global configuration directory followed by
  // "/nivex.crt", computed from the current root on each call; empty when none was set and the
  // library is not started (an HTTPS attempt then verifies against the system's CA store).
  virtual std::string GetCertPath() = 0;
  // Requests no longer look at domaincfg.ini, until EnableCheckDomaincfg().
  virtual void DisableCheckDomaincfg() = 0;
  // Arms one check of domaincfg.ini: the next request over the server list reads the file again
  // when its modification time (whole seconds) differs from that of the last read, then forgets
  // the remembered servers and logs "load new update domain : D1,D2," at level 4. A check ends
  // only when a changed file was read with success: while the file is the one last read, each
  // request costs one stat of it and the check stays pending; a missing or unreadable file keeps
  // it pending too.
  // The service starts with a check armed, and every request re-arms it while the host has no
  // UUID; otherwise a file changed after the first request is read only after this call.
  virtual void EnableCheckDomaincfg() = 0;
  // The number of requests on which every server of the list failed since the last call, and
  // resets it to 0 in one step (no failure counted meanwhile is lost). A GET download with
  // bUseCacheProxy may count twice: its redirect-info query and its download.
  virtual unsigned int GetFailCount() = 0;
  // GET of strUrl into memory: on success strResponse holds the answer (verified when bCheckMd5
  // is set), and bMd5Verified and strMd5 tell the check. On failure strResponse is not the
  // content; content that failed its .md5 is never handed out (strResponse is then empty). Reads
  // the request fields of the record (strFilePath is ignored), goes over the server list and
  // the routes as described at the top of this file, writes strCallerUrl, nRequestRoute and
  // the stage. An answer larger than the engine's memory limit (vek::CHttpUtil::GetMaxBodyBytes)
  // fails. Logs "start DownLoadBuffer URL" at level 4.
  virtual bool DownLoadBuffer(HttpRequestInfo& request) = 0;
  // POST of strPostData (sent byte for byte; vecHeaders may name its Content-Type) over the server
  // list with the POST's remembered server, skipping CDN hosts; never verified (bCheckMd5 is set
  // to false), no cache proxy or redirect route, the stage is not written. On success
  // strResponse holds the answer. An empty strPostData is refused before anything is sent (level
  // 3 "post buffer is empty", false, the record unchanged).
  virtual bool PostBuffer(HttpRequestInfo& request) = 0;
  // GET of strUrl into memory (as DownLoadBuffer, with its answer in strResponse); once it
  // succeeded, the target's missing directories are made and the verified content replaces
  // strFilePath, durably (flushed before and after the rename) and atomically. While it arrives
  // the content is also written into a hidden staging file beside the target (when the target's
  // directory exists already), which the replacement renames. A failed transfer leaves the target
  // as it was and creates no file. A write that fails sets nFileErrorCode to its errno and logs at
  // level 2 "WriteNewFile PATH fail, error code is N"; a directory that cannot be made logs
  // "MakeDirPath Fail DIR" (nFileErrorCode unchanged). An empty strUrl or strFilePath is refused
  // (level 2 "DownLoadFile Args Empty"). Logs "DownLoadFile ok PATH" at level 4 on success.
  virtual bool DownLoadFileWithErrCode(HttpRequestInfo& request) = 0;
  // GET of strUrl into strFilePath by ranges (vek::CHttpUtil::HttpRangeGetToFile: up to four
  // connections, nTimeout bounding each attempt's whole ranged transfer), over the server list
  // and the routes. Each attempt writes a hidden staging file beside the target, verified in that
  // attempt; the first verified one replaces the target atomically (not flushed to disk). On
  // success nHttpCode is 206 (200 from a server that ignores ranges). Before the first request
  // the target's missing directories are made (they stay after a failure) and the staging file
  // is begun, so a refused target costs no transfer: false, with nFileErrorCode set. An empty
  // strUrl or strFilePath is refused (level 3 "DownLoadRangeFile Args Empty").
  virtual bool DownLoadRangeFile(HttpRequestInfo& request) = 0;
  // Upload of the file strFilePath as one multipart/form-data part named "file" (with the file's
  // name, streamed from disk) over the server list, as PostBuffer does (POST's remembered
  // server, CDN hosts skipped, never verified, bCheckMd5 set to false); the answer in
  // strResponse. A file that is missing, unreadable or not a regular file fails every attempt
  // (curl code 26) without sending anything. An empty strFilePath is refused (level 3 "post file
  // path is empty").
  virtual bool UploadFileByPost(HttpRequestInfo& request) = 0;
  // One engine GET of the record into strFilePath (vek::CHttpUtil::HttpGetToFile) exactly as the
  // caller set it: no server list, no HTTPS upgrade, no proxy unless strProxy names one, no
  // identity header, no verification, no route, no stage, no failure count, no log line of its
  // own. The engine replaces the target atomically on success and writes nHttpCode and
  // nCurlCode. bMd5Verified and strMd5 are not touched.
  virtual bool DownLoadNakedFile(HttpRequestInfo& request) = 0;
  // One engine GET of url into memory with a fresh record (connect limit 10 s, timeout ms for
  // the whole transfer, no proxy, no header lines): no server list, no identity header, no
  // verification, no route, no failure count. With keepProtocol false and the HTTPS switch on,
  // url is upgraded to https:// and verified against GetCertPath(); with keepProtocol true it is
  // sent as given, verified against the system's CA store if it is https://. out receives the
  // answer on success only. An empty url is refused (level 2 "DownLoadNakedBuffer Args Empty").
  virtual bool DownLoadNakedBuffer(const std::string& url, std::string& out, unsigned int timeout,
                                   bool keepProtocol) = 0;
  // DownLoadBuffer(record) on a record built from the arguments (note the order: MD5 check,
  // server list, certificate); out receives the answer on success only, and is left as it was on
  // failure.
  virtual bool DownLoadBuffer(const std::string& url, std::string& out, unsigned int timeout,
                              bool checkMd5, bool useSrvDomain, bool useCert) = 0;
  // DownLoadFileWithErrCode(record) on a record built from the arguments (MD5 check, server list,
  // certificate): the verified content replaces filePath, durably and atomically. The caller
  // never sees the record, so the answer is not kept in memory: each attempt streams it into the
  // staging file (bounded by the free space of the target's file system, not by the engine's
  // memory limit), with the same attempts, checks, log lines and codes. Where no staging file can
  // be made before the download (a target the replacement refuses, a directory that may not be
  // written) or writing it fails (a full disk), the answer goes through memory as for the record
  // form, and the write after the download reports the file's error.
  virtual bool DownLoadFile(const std::string& url, const std::string& filePath,
                            unsigned int timeout, bool checkMd5, bool useSrvDomain,
                            bool useCert) = 0;
  // httpCode receives nHttpCode; fileErrorCode1 and fileErrorCode2 both receive nFileErrorCode.
  // DownLoadFileWithErrCode(record) on a record built from the arguments (MD5 check, server list,
  // certificate), the answer streamed as for DownLoadFile. The three codes are written whatever
  // the result: httpCode is the last
  // attempt's HTTP status (0 without an answer, -1 when nothing was sent), the file codes are the
  // errno of a failed write of filePath or -1.
  virtual bool DownLoadFileWithErrCode(const std::string& url, const std::string& filePath,
                                       int& httpCode, int& fileErrorCode1, int& fileErrorCode2,
                                       unsigned int timeout, bool checkMd5, bool useSrvDomain,
                                       bool useCert) = 0;
  // DownLoadRangeFile(record) on a record built from the arguments (MD5 check, server list; the
  // CA file is used on an HTTPS upgrade).
  virtual bool DownLoadRangeFile(const std::string& url, const std::string& filePath,
                                 unsigned int timeout, bool checkMd5, bool useSrvDomain) = 0;
  // DownLoadFileWithErrCode(record) on a record built from the arguments (MD5 check, server list;
  // the CA file is used on an HTTPS upgrade; the answer streamed as for DownLoadFile) whose
  // vecHeaders are headers: each "Name: value"
  // line is sent to every server of the list as written (a line holding a line break fails every
  // attempt). The identity header goes only to the origin (scheme, host and port) an attempt was
  // made for, never on to another a server redirects to, and so do the headers another component
  // bound with vek::CHttpUtil::AddHostBoundHeaders; the caller's other lines follow redirects.
  virtual bool DownLoadFileWithHeader(const std::string& url, const std::string& filePath,
                                      const std::vector<std::string>& headers, unsigned int timeout,
                                      bool checkMd5, bool useSrvDomain) = 0;
  // PostBufferWithHeader without header lines.
  virtual bool PostBuffer(const std::string& url, const std::string& body, std::string& out,
                          unsigned int timeout, bool useSrvDomain, bool useCert) = 0;
  // PostBuffer(record) on a record built from the arguments (server list, certificate) with body
  // as strPostData and headers as vecHeaders; out receives the answer on success only.
  virtual bool PostBufferWithHeader(const std::string& url, const std::string& body,
                                    const std::vector<std::string>& headers, std::string& out,
                                    unsigned int timeout, bool useSrvDomain, bool useCert) = 0;
  // UploadFileByPost(record) on a record built from the arguments (server list, certificate) with
  // filePath as the file to send and headers as vecHeaders; out receives the answer on success
  // only.
  virtual bool UploadFileByPost(const std::string& url, const std::string& filePath,
                                const std::vector<std::string>& headers, std::string& out,
                                unsigned int timeout, bool useSrvDomain, bool useCert) = 0;
  // As DownLoadRangeFile, but one stream at no more than vek::CHttpUtil::GetMaxSpeed() bytes a
  // second (process-wide, 1 MiB/s by default; vek::CHttpUtil::SetMaxSpeed changes it) through
  // vek::CHttpUtil::HttpMaxSpeedGetToFile, into a staging file that the first verified attempt
  // renames over the target. A failed attempt also sets nErrorCode to the thread's last error and
  // logs at level 2 "HttpMaxSpeedGetToFile PATH fail, error code is N". Refusals (an empty
  // strUrl or strFilePath, a directory that cannot be made) log at level 2. Logs "start
  // DownLoadFileWithMaxSpeed URL" and, on success, "DownLoadFileWithMaxSpeed, DownLoadFile ok
  // PATH" at level 4.
  virtual bool DownLoadFileWithMaxSpeed(HttpRequestInfo& request) = 0;

 protected:
  // Callers never delete through the interface; they release with RemoveHttpInstance().
  ~IHttpInterface() = default;
};

// The HTTP service, created on first use.
// The first call builds it (and the engine with it, or joins the engine another module holds);
// later calls return the same object without counting. Null only when memory ran out. It needs
// no start to exist, but its transfers need the path service of vek::InitNivexCommon for
// domaincfg.ini, the identity file and the default CA file. Must not race with
// RemoveHttpInstance, vek::InitNivexCommon, vek::UninitNivexCommon or a transfer.
NIVEX_API IHttpInterface* GetHttpInstance();
// Releases the HTTP service (the first release after a creation destroys it).
// The remembered servers, the failure count and the domaincfg.ini check go with it; a later
// GetHttpInstance builds a fresh service. Nothing may use the service, or run a transfer on it,
// while or after it is released. Without a service it does nothing.
NIVEX_API void RemoveHttpInstance();

// Splits a URL after its "http://" or "https://" scheme at the first "/": host (port included)
// and path (without its leading "/", query included). False only for an empty URL; a part that
// is not found leaves its out-string unchanged.
NIVEX_API bool ParseUrl(const std::string& url, std::string& host, std::string& path);
// text with every occurrence of from replaced by to, or an empty string when nothing was
// replaced.
NIVEX_API std::string ReplaceSubPath(std::string text, std::string from, std::string to);

// The resumable download of the HTTP service, which the interface's table does not carry (its
// order is fixed): continues request.strFilePath where an earlier, interrupted download left it,
// over the same routes and failover as the other downloads, and verifies the finished file
// against its ".md5" companion when bCheckMd5 is set. A failed transfer keeps the partial file
// for the next call; a file whose MD5 differs is removed. Creates the HTTP service when needed.
// Same contract as the interface's operations: true on success, details in the record, no throw.
//
// Each attempt asks for "Range: bytes=N-", N being the size of the file, and appends what a 206
// brings (a 206 that ends early is continued within nTimeout, as long as each answer brings
// bytes); success means the file holds exactly the total the server announced, verified as a
// whole. A missing or empty file is written in place from byte 0; a 200 over a partial file that
// is not empty (a server that ignores ranges) writes the whole file into a staging file beside
// it, which replaces the partial file once verified (and is dropped, the partial file kept, when
// it does not match). A 416 whose total equals N means the file is complete (nHttpCode 416, then
// verified). A 416 that does not confirm the size (no Content-Range, or another total) empties
// nothing: with bCheckMd5 a partial file that matches the companion is the download (nHttpCode
// 416); one that does not is fetched whole again in the same attempt, into a staging file beside
// it that replaces it once verified; without bCheckMd5 the whole file comes again at once.
// Continuations send "If-Range" with the validator of the answer that began the partial file (a
// strong ETag or Last-Modified, kept beside it as .NAME.validator): a file that changed on the
// server comes whole. Last, right before success, the target must still be the file the call
// wrote: one put at its name meanwhile fails the call (level 3 "the target file PATH was replaced
// during the download", nFileErrorCode ESTALE) and is left alone.
//
// Until a call returns true, strFilePath holds unverified bytes: use it only after a true. The
// partial file is written in place (never through a link, never another user's file or one with
// other hard links: refused before any request, with nFileErrorCode) and not flushed to disk.
// The target's missing directories are made before the first request. An empty strUrl or
// strFilePath is refused (level 3 "DownloadFileWithResumable Args Empty"). Runs on the calling
// thread; never two calls on one file at the same time.
NIVEX_API bool DownloadFileWithResumable(HttpRequestInfo& request);
