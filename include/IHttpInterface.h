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
struct HttpRequestStageInfo {
  EHttpRequestStage eStage = HTTP_REQUEST_STAGE_SRV_DOMAIN;
  uintptr_t pContext = 0;  // handed back untouched
  void (*pfnStageCallback)(uintptr_t context, std::string& domain,
                           HttpRequestInfo& request) = nullptr;
};

// One request: the engine record plus what the library's request path needs. Belongs to the
// caller and is used by one thread at a time; the library writes into it (the rewritten URL,
// the header list, the results, bUuidHeaderAdded and bMd5Verified).
struct NIVEX_API HttpRequestInfo : public vek::HttpUtilInfo {
  // Argument order: server domains, certificate, MD5 (not the order of the operations' flags).
  HttpRequestInfo(const std::string& url, unsigned int timeout, bool useSrvDomain, bool useCert,
                  bool checkMd5, const std::string& filePath);

  bool bCheckMd5 = true;        // verify the content against the URL's ".md5" companion
  bool bUseSrvDomain = true;    // replace the URL's host by the server domains, with failover
  bool bUseCert = true;         // give the engine the certificate file on an HTTPS upgrade
  bool bLimitCpu = false;       // MD5 computation yields the CPU
  bool bUseProxy = true;        // use the configured SOCKS5 proxy when there is one
  bool bUseCacheProxy = false;  // GET downloads try the cache proxy and redirect URL first
  uint32_t nRequestRoute = REQUEST_ROUTE_SRV_DOMAIN;  // an ERequestRoute
  std::string strMd5;           // hexadecimal MD5 of the content once verified
  int32_t nFileErrorCode = -1;  // system error code of a failed write of the local file
  HttpRequestStageInfo* pStageInfo = nullptr;                 // not owned
  bool (*httpRequestCallback)(vek::HttpUtilInfo&) = nullptr;  // the transfer step of an attempt
  bool bMd5Verified = false;      // the MD5 check has succeeded for this record
  bool bUuidHeaderAdded = false;  // the identity header is already in vecHeaders
  std::string strCallerUrl;       // the URL as the caller gave it
};

class IHttpInterface {
 public:
  virtual bool SetHttpsConf(bool enable) = 0;
  virtual void CleanHttpCache() = 0;
  virtual std::string GetCachedGetDomain() = 0;
  virtual std::string GetCachedPostDomain() = 0;
  virtual std::string RemoveProtocol(const std::string& url) = 0;
  virtual bool SetCertPath(const std::string& path) = 0;
  virtual std::string GetCertPath() = 0;
  virtual void DisableCheckDomaincfg() = 0;
  virtual void EnableCheckDomaincfg() = 0;
  virtual unsigned int GetFailCount() = 0;
  virtual bool DownLoadBuffer(HttpRequestInfo& request) = 0;
  virtual bool PostBuffer(HttpRequestInfo& request) = 0;
  virtual bool DownLoadFileWithErrCode(HttpRequestInfo& request) = 0;
  virtual bool DownLoadRangeFile(HttpRequestInfo& request) = 0;
  virtual bool UploadFileByPost(HttpRequestInfo& request) = 0;
  virtual bool DownLoadNakedFile(HttpRequestInfo& request) = 0;
  virtual bool DownLoadNakedBuffer(const std::string& url, std::string& out, unsigned int timeout,
                                   bool keepProtocol) = 0;
  virtual bool DownLoadBuffer(const std::string& url, std::string& out, unsigned int timeout,
                              bool checkMd5, bool useSrvDomain, bool useCert) = 0;
  virtual bool DownLoadFile(const std::string& url, const std::string& filePath,
                            unsigned int timeout, bool checkMd5, bool useSrvDomain,
                            bool useCert) = 0;
  // httpCode receives nHttpCode; fileErrorCode1 and fileErrorCode2 both receive nFileErrorCode.
  virtual bool DownLoadFileWithErrCode(const std::string& url, const std::string& filePath,
                                       int& httpCode, int& fileErrorCode1, int& fileErrorCode2,
                                       unsigned int timeout, bool checkMd5, bool useSrvDomain,
                                       bool useCert) = 0;
  virtual bool DownLoadRangeFile(const std::string& url, const std::string& filePath,
                                 unsigned int timeout, bool checkMd5, bool useSrvDomain) = 0;
  virtual bool DownLoadFileWithHeader(const std::string& url, const std::string& filePath,
                                      const std::vector<std::string>& headers, unsigned int timeout,
                                      bool checkMd5, bool useSrvDomain) = 0;
  virtual bool PostBuffer(const std::string& url, const std::string& body, std::string& out,
                          unsigned int timeout, bool useSrvDomain, bool useCert) = 0;
  virtual bool PostBufferWithHeader(const std::string& url, const std::string& body,
                                    const std::vector<std::string>& headers, std::string& out,
                                    unsigned int timeout, bool useSrvDomain, bool useCert) = 0;
  virtual bool UploadFileByPost(const std::string& url, const std::string& filePath,
                                const std::vector<std::string>& headers, std::string& out,
                                unsigned int timeout, bool useSrvDomain, bool useCert) = 0;
  virtual bool DownLoadFileWithMaxSpeed(HttpRequestInfo& request) = 0;

 protected:
  // Callers never delete through the interface; they release with RemoveHttpInstance().
  ~IHttpInterface() = default;
};

// The HTTP service, created on first use.
NIVEX_API IHttpInterface* GetHttpInstance();
// Releases the HTTP service (the first release after a creation destroys it).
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
NIVEX_API bool DownloadFileWithResumable(HttpRequestInfo& request);
