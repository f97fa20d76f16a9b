// CHttpWork: the implementation of IHttpInterface, a reference-counted singleton.
//
// A thin shell: the public operations keep the interface's virtual table and the transfer
// steps stay public statics (records carry them as values); everything else is private and
// lives in small parts, one unit each:
//   HttpWork.cpp           construction, settings, identity, stages, the singleton functions
//   HttpUrl.h/.cpp         the URL reader of the request path (scheme, host, path, log form)
//   HttpAttempt.cpp        one attempt on one server: preparation, transfer, verification
//   HttpFailover.cpp       requests with server failover, and the domaincfg.ini check
//   FailoverPolicy.h/.cpp  the failover's decisions, without I/O (also run by bench/fleet/sim)
//   HttpTransferSteps.cpp  the transfer steps: one engine operation each
//   HttpVerify.cpp         verification against the ".md5" companion of the delivering URL
//   DownloadCall.h/.cpp    what one download call asked for (its registration, options and
//                          rejected content, the resumable download's partial file)
//   DownloadStaging.cpp    the file that call stages until its content is verified
//   HttpRoutes.cpp         the cache proxy and redirect routes of GET downloads
//   HttpBuffer.cpp         buffer GETs, buffer POSTs and file uploads
//   HttpDownload.cpp       file downloads
//   HttpNaked.cpp          transfers that bypass all of the above
// with RedirectInfoAnswer (reading the redirect-info answer) and HttpResumableEntry.cpp (the
// exported entry to the resumable download, which the interface's fixed table cannot carry).
// Every unit logs under the one source "HttpWork", so a log reader finds all of the request path
// under it, and the operations of the interface keep exceptions inside with NIVEX_NO_THROW
// (common/NoThrow.h).
//
// Thread safety: any number of threads run transfers at once, each with its own record. They
// share the cached domains, the failover's memory, the certificate path and the UUID (behind one
// read-write lock), the failure counter (atomic) and the domaincfg.ini check flags (atomic single
// bytes). No lock is held while another component is called, a stage callback runs or a transfer
// runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "IHttpInterface.h"
#include "Singleton.h"
#include "http/FailoverPolicy.h"
#include "vek/MutexUtil.h"

namespace nivex {
enum class EDownloadKind : int;
}

class CHttpWork : public CSingleton<CHttpWork>, public IHttpInterface {
 public:
  // What the redirect-info query answered; the fields its answer does not carry keep these.
  struct ProxyResponseInfo {
    int32_t nProxyPort = -1;
    std::string strProxyUrl;
    std::string strFileMd5;
    std::string strRedirectUrl;
  };

  CHttpWork();
  // Releases the engine (CSingleton<vek::CHttpUtil>).
  ~CHttpWork() override;

  // The virtual operations, in the order of this class's own virtual table (an ABI promise).
  bool SetHttpsConf(bool enable) override;
  void CleanHttpCache() override;
  std::string RemoveProtocol(const std::string& url) override;
  bool SetCertPath(const std::string& path) override VEK_EXCLUDES(m_rwLock);
  std::string GetCertPath() override VEK_EXCLUDES(m_rwLock);
  void DisableCheckDomaincfg() override;
  void EnableCheckDomaincfg() override;
  unsigned int GetFailCount() override;
  std::string GetCachedGetDomain() override VEK_EXCLUDES(m_rwLock);
  std::string GetCachedPostDomain() override VEK_EXCLUDES(m_rwLock);
  bool DownLoadBuffer(HttpRequestInfo& request) override;
  bool PostBuffer(HttpRequestInfo& request) override;
  bool DownLoadFileWithErrCode(HttpRequestInfo& request) override;
  bool DownLoadRangeFile(HttpRequestInfo& request) override;
  virtual bool DownloadFileWithResumable(HttpRequestInfo& request);
  bool UploadFileByPost(HttpRequestInfo& request) override;
  bool DownLoadNakedFile(HttpRequestInfo& request) override;
  bool DownLoadNakedBuffer(const std::string& url, std::string& out, unsigned int timeout,
                           bool keepProtocol) override;
  bool DownLoadBuffer(const std::string& url, std::string& out, unsigned int timeout, bool checkMd5,
                      bool useSrvDomain, bool useCert) override;
  bool DownLoadFile(const std::string& url, const std::string& filePath, unsigned int timeout,
                    bool checkMd5, bool useSrvDomain, bool useCert) override;
  bool DownLoadFileWithErrCode(const std::string& url, const std::string& filePath, int& httpCode,
                               int& fileErrorCode1, int& fileErrorCode2, unsigned int timeout,
                               bool checkMd5, bool useSrvDomain, bool useCert) override;
  bool DownLoadRangeFile(const std::string& url, const std::string& filePath, unsigned int timeout,
                         bool checkMd5, bool useSrvDomain) override;
  bool DownLoadFileWithHeader(const std::string& url, const std::string& filePath,
                              const std::vector<std::string>& headers, unsigned int timeout,
                              bool checkMd5, bool useSrvDomain) override;
  bool PostBuffer(const std::string& url, const std::string& body, std::string& out,
                  unsigned int timeout, bool useSrvDomain, bool useCert) override;
  bool PostBufferWithHeader(const std::string& url, const std::string& body,
                            const std::vector<std::string>& headers, std::string& out,
                            unsigned int timeout, bool useSrvDomain, bool useCert) override;
  bool UploadFileByPost(const std::string& url, const std::string& filePath,
                        const std::vector<std::string>& headers, std::string& out,
                        unsigned int timeout, bool useSrvDomain, bool useCert) override;
  bool DownLoadFileWithMaxSpeed(HttpRequestInfo& request) override;

  // Transfer steps: each runs one engine operation on the record (HttpTransferSteps.cpp). Inside
  // a download call they write where that call stages and digest what arrives; called on a
  // record of no call, they are the plain engine operation.
  static bool HttpRequestCallbackForGet(vek::HttpUtilInfo& info);
  static bool HttpRequestCallbackForPost(vek::HttpUtilInfo& info);
  static bool HttpRequestCallbackForPostFile(vek::HttpUtilInfo& info);
  static bool HttpRequestCallbackForGetRangeFile(vek::HttpUtilInfo& info);
  static bool HttpRequestCallbackForResumableDownload(vek::HttpUtilInfo& info);
  static bool HttpRequestCallbackForMaxSpeedDownload(vek::HttpUtilInfo& info);

 private:
  // The test suite reaches the private steps through this class, which only it defines.
  friend class CHttpWorkTestPeer;

  // Settings, identity and stages (HttpWork.cpp).
  void SetCachedGetDomain(const std::string& domain) VEK_EXCLUDES(m_rwLock);
  void SetCachedPostDomain(const std::string& domain) VEK_EXCLUDES(m_rwLock);
  std::string GetHostNameByUrl(const std::string& url);
  std::string GetSubPathByUrl(const std::string& url);
  std::string HttpToHttps(const std::string& url, std::string& certPath, bool useCert);
  std::string GetUuid() VEK_EXCLUDES(m_rwLock);
  void SetHttpRequestStage(HttpRequestInfo& request, EHttpRequestStage stage);
  void HttpRequestStageCallback(HttpRequestInfo& request, std::string& domain);

  // One attempt (HttpAttempt.cpp) and requests with failover (HttpFailover.cpp).
  void CheckAndUpdateDomaincfg();
  bool PrepareHttpRequest(const std::string& domain, HttpRequestInfo& request);
  bool DoHttpRequest(const std::string& domain, HttpRequestInfo& request);
  void LogHttpRequestResult(bool success, const HttpRequestInfo& request);
  bool HttpGetRequestWithCachedDomain(HttpRequestInfo& request);
  bool HttpPostRequestWithCachedDomain(HttpRequestInfo& request);
  struct FailoverMethod;
  bool RequestWithFailover(HttpRequestInfo& request, const FailoverMethod& method);
  // The failover's decisions (FailoverPolicy.h) with this process's memory.
  nivex::FailoverSettings CurrentFailoverSettings();
  std::string RememberedServer(std::string CHttpWork::*cached, uint64_t CHttpWork::*since,
                               const nivex::FailoverSettings& settings, bool drop);
  void RememberServer(std::string CHttpWork::*cached, uint64_t CHttpWork::*since,
                      const std::string& domain);
  void WaitAfterOutage(const HttpRequestInfo& request, const nivex::FailoverSettings& settings);
  bool AttemptOnServer(const std::string& domain, HttpRequestInfo& request,
                       const nivex::FailoverSettings& settings);

  // Verification (HttpVerify.cpp).
  bool CheckMd5(HttpRequestInfo& request, std::string expectMd5, bool isFile);
  bool HttpCheckRemoteMd5(HttpRequestInfo& request, bool isFile);

  // A buffer POST with the given transfer step (HttpBuffer.cpp); PostBuffer's with its own.
  bool PostBufferBy(HttpRequestInfo& request, bool (*step)(vek::HttpUtilInfo&));

  // Cache proxy and redirect routes (HttpRoutes.cpp), with the redirect-info query's transfer
  // step (HttpTransferSteps.cpp).
  bool HttpGetRequestWithoutCallback(HttpRequestInfo& request);
  static bool HttpRequestCallbackForRedirectInfo(vek::HttpUtilInfo& info);
  bool RequestProxyUrlInfo(const HttpRequestInfo& request, ProxyResponseInfo& proxyInfo);
  HttpRequestInfo CreateRequestInfoForProxy(const HttpRequestInfo& request,
                                            ProxyResponseInfo proxyInfo);
  bool HttpRequestForCacheProxy(HttpRequestInfo& request, std::string fileMd5);

  // The direct-to-file downloads share their steps (HttpDownload.cpp), each kind with its lines.
  struct DirectDownloadTexts;
  bool DirectDownload(HttpRequestInfo& request, nivex::EDownloadKind kind);
  bool DirectDownload(HttpRequestInfo& request, nivex::EDownloadKind kind,
                      const DirectDownloadTexts& texts);

  vek::CReadWriteLockUtil m_rwLock;
  std::string m_strCachedGetDomain VEK_GUARDED_BY(m_rwLock);
  std::string m_strCachedPostDomain VEK_GUARDED_BY(m_rwLock);
  // The ticks at which the remembered servers were remembered (remember_server_seconds).
  uint64_t m_nCachedGetSinceMs VEK_GUARDED_BY(m_rwLock) = 0;
  uint64_t m_nCachedPostSinceMs VEK_GUARDED_BY(m_rwLock) = 0;
  nivex::CFailoverMemory m_failoverMemory VEK_GUARDED_BY(m_rwLock);
  // The failover's built-in limits; the fleet settings of the domain configuration are added to
  // them for each request. Tests shorten them through CHttpWorkTestPeer.
  nivex::FailoverSettings m_failoverLimits VEK_GUARDED_BY(m_rwLock);
  std::atomic<bool> m_bCheckDomaincfg;         // a domaincfg.ini check is pending
  std::atomic<bool> m_bDisableCheckDomaincfg;  // the caller switched the check off
  std::string m_strCertPath VEK_GUARDED_BY(m_rwLock);
  std::string m_strUuid VEK_GUARDED_BY(m_rwLock);
  std::atomic<uint32_t> m_nFailCount;
};
