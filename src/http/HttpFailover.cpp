// CHttpWork: requests with server failover, and the domaincfg.ini check before them.
//
// A request over the server list tries the remembered server first, then each server of the
// list in its order, until one attempt succeeds; that server is remembered, per method, and
// tried first the next time. The decisions (the order, each attempt's connect limit, when a
// remembered server is forgotten, the wait after an outage) are FailoverPolicy's; this unit does
// the I/O around them and keeps the process's failover memory under m_rwLock. Nothing here
// holds a lock of the library while the engine runs, a stage callback is called or a request
// waits.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "GlobalDomainConfig.h"
#include "NivexPathInfo.h"
#include "common/NivexFileNames.h"
#include "http/HttpWork.h"
#include "nivex/DeploymentSettings.h"
#include "vek/LogMessage.h"
#include "vek/OSInfo.h"
#include "vek/StringUtil.h"

namespace {
constexpr char kLogSource[] = "HttpWork";
}  // namespace

// What tells a GET failover from a POST one: which remembered server it reads and writes, and
// whether the CDN hosts of the list are left out.
struct CHttpWork::FailoverMethod {
  std::string CHttpWork::*pCached;
  uint64_t CHttpWork::*pCachedSince;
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

// Uniform in [0, 1), for the jitter of the outage wait. Each thread draws from its own
// generator, seeded apart, so that the hosts of a fleet (and the threads of one) do not draw
// alike.
double Draw() {
  thread_local std::mt19937_64 generator = [] {
    uint64_t seed =
        vek::GetClock()->TickMs() ^
        (static_cast<uint64_t>(std::hash<std::thread::id>()(std::this_thread::get_id())) << 1);
    try {
      std::random_device device;
      seed ^= (static_cast<uint64_t>(device()) << 32) | device();
    } catch (...) {
      // No source of randomness: the tick and the thread still tell hosts apart.
    }
    return std::mt19937_64(seed);
  }();
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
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

nivex::FailoverSettings CHttpWork::CurrentFailoverSettings() {
  CGlobalDomainConfig* config = CGlobalDomainConfig::GetInstance();
  const uint64_t rememberMs = config->GetRememberServerSeconds() * 1000ull;
  const uint64_t outageMs = config->GetOutageWaitSeconds() * 1000ull;
  vek::CReadLockUtil guard(m_rwLock);
  nivex::FailoverSettings settings = m_failoverLimits;
  settings.nRememberServerMs = rememberMs;
  settings.nOutageWaitMs = outageMs;
  return settings;
}

// The remembered server of one method, or empty when there is none or remember_server_seconds
// has forgotten it by now. With drop, a forgotten one is also removed (unless another request
// remembered a server meanwhile) and its end logged once.
std::string CHttpWork::RememberedServer(std::string CHttpWork::*cached, uint64_t CHttpWork::*since,
                                        const nivex::FailoverSettings& settings, bool drop) {
  const uint64_t now = vek::GetClock()->TickMs();
  std::string domain;
  uint64_t sinceMs = 0;
  {
    vek::CReadLockUtil guard(m_rwLock);
    domain = this->*cached;
    sinceMs = this->*since;
  }
  if (domain.empty() || nivex::KeepRemembered(sinceMs, now, settings)) {
    return domain;
  }
  if (drop) {
    bool dropped = false;
    {
      vek::CWriteLockUtil guard(m_rwLock);
      if (this->*cached == domain && this->*since == sinceMs) {
        (this->*cached).clear();
        dropped = true;
      }
    }
    if (dropped) {
      VEK_LOG(vek::VEK_LOG_INFO, "forget remembered server %s after %llu s", domain.c_str(),
              static_cast<unsigned long long>((now - sinceMs) / 1000));
    }
  }
  return std::string();
}

// domain becomes the remembered server (of GETs or POSTs), remembered from now.
void CHttpWork::RememberServer(std::string CHttpWork::*cached, uint64_t CHttpWork::*since,
                               const std::string& domain) {
  const uint64_t now = vek::GetClock()->TickMs();
  vek::CWriteLockUtil guard(m_rwLock);
  this->*cached = domain;
  this->*since = now;
}

// With outage_wait_seconds set, a request that follows requests that failed on every server
// first waits, so that a fleet that lost every server spreads its requests, during the outage
// and when the servers come back, instead of sending them all at once.
void CHttpWork::WaitAfterOutage(const HttpRequestInfo& request,
                                const nivex::FailoverSettings& settings) {
  if (settings.nOutageWaitMs == 0) {
    return;
  }
  const double draw = nivex::Draw();
  uint64_t waitMs = 0;
  uint32_t failed = 0;
  {
    vek::CReadLockUtil guard(m_rwLock);
    waitMs = m_failoverMemory.OutageWaitMs(request.nTimeout, draw, settings);
    failed = m_failoverMemory.FailedRequests();
  }
  if (waitMs == 0) {
    return;
  }
  VEK_LOG(vek::VEK_LOG_INFO, "outage wait %llu ms, %u requests in a row failed on every server",
          static_cast<unsigned long long>(waitMs), failed);
  vek::GetClock()->SleepMs(waitMs);
}

// One attempt, with the connect limit the memory of failed connections gives this server; the
// record keeps the caller's limit afterwards.
bool CHttpWork::AttemptOnServer(const std::string& domain, HttpRequestInfo& request,
                                const nivex::FailoverSettings& settings) {
  const uint32_t callerLimit = request.nConnectTimeout;
  {
    vek::CReadLockUtil guard(m_rwLock);
    request.nConnectTimeout =
        m_failoverMemory.ConnectLimitMs(domain, callerLimit, vek::GetClock()->TickMs(), settings);
  }
  const bool ok = DoHttpRequest(domain, request);
  request.nConnectTimeout = callerLimit;
  const nivex::EAttemptEnd end = nivex::ClassifyAttempt(ok, request.nHttpCode, request.nCurlCode);
  vek::CWriteLockUtil guard(m_rwLock);
  m_failoverMemory.NoteAttempt(domain, end, vek::GetClock()->TickMs(), settings);
  return ok;
}

// A record that does not use the server domains gets one attempt on its own URL. Only a failed
// run over the list counts as a failure.
bool CHttpWork::RequestWithFailover(HttpRequestInfo& request, const FailoverMethod& method) {
  if (!request.bUseSrvDomain) {
    return DoHttpRequest(std::string(), request);
  }
  CheckAndUpdateDomaincfg();
  const nivex::FailoverSettings settings = CurrentFailoverSettings();
  WaitAfterOutage(request, settings);

  // The list is read only once the remembered server did not answer. A remembered server that
  // just failed is not left out of it: it gets a second attempt in its own place.
  nivex::CFailoverOrder order(
      RememberedServer(method.pCached, method.pCachedSince, settings, true), [&method] {
        std::vector<std::string> domains;
        CGlobalDomainConfig::GetInstance()->GetHttpSrvDomain(domains, true);
        if (method.bSkipCdnHosts) {
          domains.erase(std::remove_if(domains.begin(), domains.end(), nivex::IsCdnHost),
                        domains.end());
        }
        return domains;
      });
  std::string domain;
  bool ok = false;
  while (!ok && order.Next(domain)) {
    ok = AttemptOnServer(domain, request, settings);
    if (ok) {
      if (order.FromList()) {
        (this->*method.pSetCached)(domain);
      }
    } else {
      HttpRequestStageCallback(request, domain);
    }
  }
  {
    vek::CWriteLockUtil guard(m_rwLock);
    m_failoverMemory.NoteRequest(ok);
  }
  if (!ok) {
    m_nFailCount.fetch_add(1);
  }
  return ok;
}

bool CHttpWork::HttpGetRequestWithCachedDomain(HttpRequestInfo& request) {
  static const FailoverMethod kGet = {&CHttpWork::m_strCachedGetDomain,
                                      &CHttpWork::m_nCachedGetSinceMs,
                                      &CHttpWork::SetCachedGetDomain, false};
  return RequestWithFailover(request, kGet);
}

bool CHttpWork::HttpPostRequestWithCachedDomain(HttpRequestInfo& request) {
  // A POST answer is never verified against a ".md5" companion.
  request.bCheckMd5 = false;
  // CDN hosts serve downloads only.
  static const FailoverMethod kPost = {&CHttpWork::m_strCachedPostDomain,
                                       &CHttpWork::m_nCachedPostSinceMs,
                                       &CHttpWork::SetCachedPostDomain, true};
  return RequestWithFailover(request, kPost);
}
