// CHttpWork: one attempt on one server, and requests with server failover.
//
// A request over the server list rewrites the caller's record in place for each attempt: the
// scheme (HTTPS upgrade), the certificate, the SOCKS5 proxy, the identity header (once per
// record) and the host. The server that answered is remembered per method and tried first the
// next time. Nothing here holds a lock of the library while the engine runs or a stage callback
// is called; the remembered servers are read and written through their guarded accessors.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "GlobalDomainConfig.h"
#include "HttpStagedWrite.h"
#include "HttpWork.h"
#include "HttpWorkLog.h"
#include "NivexPathInfo.h"
#include "nivex/DeploymentSettings.h"
#include "vek/HttpUtil.h"
#include "vek/LogMessage.h"
#include "vek/StringUtil.h"
#include "vek/ToolUtil.h"

namespace {

const char kUuidHeader[] = "x-nivex-uuid: ";
const char kProxyScheme[] = "socks5h://";

// The engine shared by every CHttpWork of the process. It exists for as long as a CHttpWork
// does; a transfer step that runs without one fails instead of crashing.
vek::CHttpUtil* Engine() {
  vek::CHttpUtil* engine = CSingleton<vek::CHttpUtil>::m_pInstance;
  if (engine == nullptr) {
    HTTP_LOG(vek::VEK_LOG_ERROR, "http engine is not created");
  }
  return engine;
}

// The global configuration directory, or empty while the path service does not exist (the
// library is not started).
std::string GlobalCfgPath() {
  vek::CNivexPathInfo* paths = CSingleton<vek::CNivexPathInfo>::m_pInstance;
  return paths == nullptr ? std::string() : paths->GetGlobalCfgPath();
}

// Where the host starts in a URL: after "http://" or "https://", else at its first character.
size_t HostStart(const std::string& url) {
  if (url.compare(0, 7, "http://") == 0) return 7;
  if (url.compare(0, 8, "https://") == 0) return 8;
  return 0;
}

bool IsCdnHost(const std::string& domain) {
  static const std::string marker = nivex::deployment::kCdnHostMarker;
  return !marker.empty() && vek::CStringUtil::stringContains(domain, marker);
}

// What tells a GET failover from a POST one: which remembered server it reads and writes, and
// whether the CDN hosts of the list are left out.
struct FailoverMethod {
  std::string (CHttpWork::*pGetCached)();
  void (CHttpWork::*pSetCached)(const std::string&);
  bool bSkipCdnHosts;
};

// A request over the server domains: the remembered server first, then each server of the list
// in its order, until one answers; that one is remembered. A record that does not use the server
// domains gets one attempt on its own URL. Only a failed run over the list counts as a failure.
bool RequestWithFailover(CHttpWork& work, HttpRequestInfo& request, const FailoverMethod& method,
                         std::atomic<uint32_t>& failCount) {
  if (!request.bUseSrvDomain) {
    return work.DoHttpRequest(std::string(), request);
  }
  work.CheckAndUpdateDomaincfg();

  std::string cached = (work.*method.pGetCached)();
  if (!cached.empty()) {
    if (work.DoHttpRequest(cached, request)) {
      return true;
    }
    work.HttpRequestStageCallback(request, cached);
  }

  // A remembered server that just failed is not left out of the list: it gets a second
  // attempt in its own place.
  std::vector<std::string> domains;
  CGlobalDomainConfig::GetInstance()->GetHttpSrvDomain(domains, true);
  for (std::string& domain : domains) {
    if (method.bSkipCdnHosts && IsCdnHost(domain)) {
      continue;
    }
    if (work.DoHttpRequest(domain, request)) {
      (work.*method.pSetCached)(domain);
      return true;
    }
    work.HttpRequestStageCallback(request, domain);
  }
  failCount.fetch_add(1);
  return false;
}

}  // namespace

void CHttpWork::CheckAndUpdateDomaincfg() {
  if (!m_bCheckDomaincfg.load()) {
    return;
  }
  const std::string cfgDir = GlobalCfgPath();
  if (cfgDir.empty()) {
    // Without the path service there is no file to look at; the check stays pending.
    return;
  }
  CGlobalDomainConfig* config = CGlobalDomainConfig::GetInstance();
  if (!config->CheckDomaincfg(cfgDir + "/domaincfg.ini")) {
    return;
  }
  m_bCheckDomaincfg.store(false);
  // The remembered servers may no longer be in the new lists.
  GetHttpInstance()->CleanHttpCache();

  std::vector<std::string> domains;
  config->GetHttpSrvDomain(domains, true);
  std::string joined;
  for (const std::string& domain : domains) {
    joined += domain;
    joined += ",";
  }
  HTTP_LOG(vek::VEK_LOG_INFO, "load new update domain : %s", joined.c_str());
}

bool CHttpWork::PrepareHttpRequest(const std::string& domain, HttpRequestInfo& request) {
  if (request.strUrl.empty()) {
    return false;
  }

  if (request.bUseProxy) {
    CGlobalDomainConfig* config = CGlobalDomainConfig::GetInstance();
    const std::string proxyHost = config->GetSock5ProxyHost();
    const int proxyPort = config->GetSock5ProxyPort();
    if (!proxyHost.empty() && proxyPort > 0) {
      request.strProxy = kProxyScheme + proxyHost + ":" + vek::CStringUtil::IntToString(proxyPort);
    }
  }

  // At most once per record, whatever the number of attempts; a host without UUID is not asked
  // again for this record.
  if (!request.bUuidHeaderAdded) {
    request.bUuidHeaderAdded = true;
    const std::string uuid = GetUuid();
    if (!uuid.empty()) {
      request.vecHeaders.push_back(kUuidHeader + uuid);
    }
  }

  std::string url = request.strUrl;
  const std::string host = GetHostNameByUrl(url);
  if (host.empty()) {
    const std::string shown = RemoveProtocol(url);
    HTTP_LOG(vek::VEK_LOG_ERROR, "GetHostNameByUrl Fail : %s", shown.c_str());
  }

  url = HttpToHttps(url, request.strCertPath, request.bUseCert);
  request.strUrl = url;

  if (!domain.empty() && domain != host && request.bUseSrvDomain) {
    // Only the host itself is replaced: the same text further on in the path or the query is
    // part of the resource's name and must survive the failover.
    bool replaced = false;
    if (!host.empty()) {
      const size_t start = HostStart(url);
      if (url.compare(start, host.size(), host) == 0) {
        url.replace(start, host.size(), domain);
        replaced = true;
      }
    }
    if (replaced) {
      request.strUrl = url;
    } else {
      HTTP_LOG(vek::VEK_LOG_WARN, "stringReplace Fail : %s", url.c_str());
    }
  }
  return true;
}

bool CHttpWork::DoHttpRequest(const std::string& domain, HttpRequestInfo& request) {
  if (!PrepareHttpRequest(domain, request)) {
    return false;
  }
  if (request.httpRequestCallback == nullptr) {
    HTTP_LOG(vek::VEK_LOG_WARN, "httpRequestCallback is empty");
    return false;
  }
  bool ok = request.httpRequestCallback(request);
  if (ok && request.bCheckMd5) {
    // A download through memory into a file writes that file while its content is verified;
    // content that fails the check is thrown away again before the next attempt.
    CStagedFileWrite* staged = CStagedFileWrite::For(request);
    if (staged != nullptr) {
      staged->Start(request.strResponse);
    }
    try {
      ok = HttpCheckRemoteMd5(request, false);
    } catch (...) {
      if (staged != nullptr) staged->Discard();
      throw;
    }
    if (!ok && staged != nullptr) {
      staged->Discard();
    }
  }
  LogHttpRequestResult(ok, request);
  return ok;
}

void CHttpWork::LogHttpRequestResult(bool success, const HttpRequestInfo& request) {
  const std::string httpCode = vek::CStringUtil::IntToString(request.nHttpCode, nullptr, 10);
  const std::string curlCode = vek::CStringUtil::IntToString(request.nCurlCode, nullptr, 10);
  if (success) {
    HTTP_LOG(vek::VEK_LOG_INFO, "http request success : %s, http code : %s, curl ret : %s",
             request.strUrl.c_str(), httpCode.c_str(), curlCode.c_str());
  } else {
    HTTP_LOG(vek::VEK_LOG_WARN, "http request fail : %s , http code : %s, curl ret : %s",
             request.strUrl.c_str(), httpCode.c_str(), curlCode.c_str());
  }
}

bool CHttpWork::HttpGetRequestWithCachedDomain(HttpRequestInfo& request) {
  static const FailoverMethod kGet = {&CHttpWork::GetCachedGetDomain,
                                      &CHttpWork::SetCachedGetDomain, false};
  return RequestWithFailover(*this, request, kGet, m_nFailCount);
}

bool CHttpWork::HttpPostRequestWithCachedDomain(HttpRequestInfo& request) {
  // A POST answer is never verified against a ".md5" companion.
  request.bCheckMd5 = false;
  // CDN hosts serve downloads only.
  static const FailoverMethod kPost = {&CHttpWork::GetCachedPostDomain,
                                       &CHttpWork::SetCachedPostDomain, true};
  return RequestWithFailover(*this, request, kPost, m_nFailCount);
}

// The transfer steps. The answer body of a failed attempt must not leak into the next one, so
// the steps that answer into strResponse start from an empty body.

bool CHttpWork::HttpRequestCallbackForGet(vek::HttpUtilInfo& info) {
  vek::CHttpUtil* engine = Engine();
  info.strResponse.clear();
  return engine != nullptr && engine->Get(info);
}

bool CHttpWork::HttpRequestCallbackForPost(vek::HttpUtilInfo& info) {
  vek::CHttpUtil* engine = Engine();
  info.strResponse.clear();
  return engine != nullptr && engine->Post(info);
}

bool CHttpWork::HttpRequestCallbackForPostFile(vek::HttpUtilInfo& info) {
  vek::CHttpUtil* engine = Engine();
  info.strResponse.clear();
  return engine != nullptr && engine->PostFile(info);
}

bool CHttpWork::HttpRequestCallbackForGetRangeFile(vek::HttpUtilInfo& info) {
  vek::CHttpUtil* engine = Engine();
  return engine != nullptr && engine->HttpRangeGetToFile(info);
}

bool CHttpWork::HttpRequestCallbackForResumableDownload(vek::HttpUtilInfo& info) {
  vek::CHttpUtil* engine = Engine();
  return engine != nullptr && engine->HttpResumableGetToFile(info);
}

bool CHttpWork::HttpRequestCallbackForMaxSpeedDownload(vek::HttpUtilInfo& info) {
  vek::CHttpUtil* engine = Engine();
  if (engine != nullptr && engine->HttpMaxSpeedGetToFile(info)) {
    return true;
  }
  // Read at once: any later call may overwrite the thread's last error code.
  info.nErrorCode = vek::CToolUtil::GetLastErrorCode();
  HTTP_LOG(vek::VEK_LOG_ERROR, "HttpMaxSpeedGetToFile %s fail, error code is %d",
           info.strFilePath.c_str(), info.nErrorCode);
  return false;
}
