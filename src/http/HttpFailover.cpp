// CHttpWork: requests with server failover, and the domaincfg.ini check before them.
//
// A request over the server list tries the remembered server first, then each server of the
// list in its order, until one attempt succeeds; that server is remembered, per method, and
// tried first the next time. Nothing here holds a lock of the library while the engine runs or
// a stage callback is called; the remembered servers are read and written through their guarded
// accessors.
#include <atomic>
#include <string>
#include <vector>

#include "GlobalDomainConfig.h"
#include "NivexPathInfo.h"
#include "common/NivexFileNames.h"
#include "http/HttpWork.h"
#include "nivex/DeploymentSettings.h"
#include "vek/LogMessage.h"
#include "vek/StringUtil.h"

namespace {
constexpr char kLogSource[] = "HttpWork";
}  // namespace

// What tells a GET failover from a POST one: which remembered server it reads and writes, and
// whether the CDN hosts of the list are left out.
struct CHttpWork::FailoverMethod {
  std::string (CHttpWork::*pGetCached)();
  void (CHttpWork::*pSetCached)(const std::string&);
  bool bSkipCdnHosts;
};

namespace nivex {
namespace {

// The global configuration directory, or empty while the path service does not exist (the
// library is not started).
std::string GlobalCfgPath() {
  vek::CNivexPathInfo* paths = CSingleton<vek::CNivexPathInfo>::m_pInstance;
  return paths == nullptr ? std::string() : paths->GetGlobalCfgPath();
}

bool IsCdnHost(const std::string& domain) {
  static const std::string marker = nivex::deployment::kCdnHostMarker;
  return !marker.empty() && vek::CStringUtil::stringContains(domain, marker);
}

}  // namespace
}  // namespace nivex

void CHttpWork::CheckAndUpdateDomaincfg() {
  if (!m_bCheckDomaincfg.load()) {
    return;
  }
  const std::string cfgDir = nivex::GlobalCfgPath();
  if (cfgDir.empty()) {
    // Without the path service there is no file to look at; the check stays pending.
    return;
  }
  CGlobalDomainConfig* config = CGlobalDomainConfig::GetInstance();
  // The check stays pending until a changed file was parsed with success: an agent whose file
  // is edited while it runs picks the edit up at its next request. While the file is the one
  // last parsed, the pending look is one stat of it, compared with the time parsed, and no read.
  if (!config->CheckDomaincfg(nivex::filenames::DomainCfgPath(cfgDir))) {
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
  VEK_LOG(vek::VEK_LOG_INFO, "load new update domain : %s", joined.c_str());
}

// A record that does not use the server domains gets one attempt on its own URL. Only a failed
// run over the list counts as a failure.
bool CHttpWork::RequestWithFailover(HttpRequestInfo& request, const FailoverMethod& method) {
  if (!request.bUseSrvDomain) {
    return DoHttpRequest(std::string(), request);
  }
  CheckAndUpdateDomaincfg();

  std::string cached = (this->*method.pGetCached)();
  if (!cached.empty()) {
    if (DoHttpRequest(cached, request)) {
      return true;
    }
    HttpRequestStageCallback(request, cached);
  }

  // A remembered server that just failed is not left out of the list: it gets a second
  // attempt in its own place.
  std::vector<std::string> domains;
  CGlobalDomainConfig::GetInstance()->GetHttpSrvDomain(domains, true);
  for (std::string& domain : domains) {
    if (method.bSkipCdnHosts && nivex::IsCdnHost(domain)) {
      continue;
    }
    if (DoHttpRequest(domain, request)) {
      (this->*method.pSetCached)(domain);
      return true;
    }
    HttpRequestStageCallback(request, domain);
  }
  m_nFailCount.fetch_add(1);
  return false;
}

bool CHttpWork::HttpGetRequestWithCachedDomain(HttpRequestInfo& request) {
  static const FailoverMethod kGet = {&CHttpWork::GetCachedGetDomain,
                                      &CHttpWork::SetCachedGetDomain, false};
  return RequestWithFailover(request, kGet);
}

bool CHttpWork::HttpPostRequestWithCachedDomain(HttpRequestInfo& request) {
  // A POST answer is never verified against a ".md5" companion.
  request.bCheckMd5 = false;
  // CDN hosts serve downloads only.
  static const FailoverMethod kPost = {&CHttpWork::GetCachedPostDomain,
                                       &CHttpWork::SetCachedPostDomain, true};
  return RequestWithFailover(request, kPost);
}
