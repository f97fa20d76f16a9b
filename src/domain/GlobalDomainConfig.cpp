// The server domain store: construction with the deployment's defaults, the list getters and
// setters with their merge rules, the switches and the SOCKS5 proxy settings. Reading
// domaincfg.ini lives in DomainCfgFile.cpp.
#include "GlobalDomainConfig.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "common/NoThrow.h"
#include "domain/FleetSettings.h"
#include "domain/LockedSetting.h"
#include "nivex/DeploymentSettings.h"
#include "vek/LogMessage.h"

namespace {
constexpr char kLogSource[] = "GlobalDomainConfig";
}  // namespace

namespace nivex {
namespace {

bool Holds(const std::vector<std::string>& list, const std::string& domain) {
  return std::find(list.begin(), list.end(), domain) != list.end();
}

template <size_t N>
std::vector<std::string> ToList(const char* const (&hosts)[N]) {
  return std::vector<std::string>(std::begin(hosts), std::end(hosts));
}

// A switch or proxy setting of the store, read or written under its lock inside the store's
// no-throw guard; a read that fails answers fallback.
template <class T>
T GuardedRead(const char* operation, T fallback, vek::CReadWriteLockUtil& lock,
              const CGlobalDomainConfig& store, T CGlobalDomainConfig::*setting) {
  return NIVEX_NO_THROW(kFail, operation, fallback,
                        [&] { return ReadLocked(lock, store, setting); });
}

template <class T, class Value>
void GuardedWrite(const char* operation, vek::CReadWriteLockUtil& lock, CGlobalDomainConfig& store,
                  T CGlobalDomainConfig::*setting, const Value& value) {
  NIVEX_NO_THROW(kFail, operation, false, [&] {
    WriteLocked(lock, store, setting, value);
    return true;
  });
}

}  // namespace
}  // namespace nivex

CGlobalDomainConfig* CGlobalDomainConfig::GetInstance() {
  // A function-local static: built once, safely between threads, and destroyed at exit.
  static CGlobalDomainConfig s_instance;
  return &s_instance;
}

CGlobalDomainConfig::CGlobalDomainConfig()
    : m_vecDefaultTcpSrvDomain(nivex::ToList(nivex::deployment::kDefaultTcpHosts)),
      m_vecDefaultHttpSrvDomain(nivex::ToList(nivex::deployment::kDefaultHttpHosts)),
      m_nSock5ProxyPort(-1),
      m_bEnableHttps(true),
      m_bDisableRedirect(false),
      m_bDisableDefaultDomain(false),
      m_bDisableModifyDomain(false),
      m_bDisableCert(false),
      m_nLastModifiedTime(0) {
  // A store built where an earlier one was starts with the settings off.
  nivex::FleetSettingsOf(this) = nivex::FleetSettings();
}

CGlobalDomainConfig::~CGlobalDomainConfig() { nivex::ForgetFleetSettings(this); }

bool CGlobalDomainConfig::DoGetSrvDomain(std::vector<std::string>& out,
                                         const std::vector<std::string>& configured,
                                         const std::vector<std::string>& defaults) {
  if (configured.empty() && defaults.empty()) {
    return false;
  }
  // Built aside and swapped in, so that a failed allocation leaves out as the caller passed it.
  std::vector<std::string> result = configured;
  if (!(m_bDisableDefaultDomain && !result.empty())) {
    for (const std::string& domain : defaults) {
      if (!nivex::Holds(configured, domain)) {
        result.push_back(domain);
      }
    }
  }
  out.swap(result);
  return !out.empty();
}

bool CGlobalDomainConfig::DoSetSrvDomain(const std::vector<std::string>& domains,
                                         std::vector<std::string>& configured, SetDomainType type) {
  if (domains.empty()) {
    return false;
  }
  // The same text for both lists: log readers match on it.
  if (m_bDisableModifyDomain && !configured.empty()) {
    VEK_LOG(vek::VEK_LOG_WARN, "disable modify domain, do not allow to add new tcp server domain");
    return false;
  }
  if (type == SET_DOMAIN_REPLACE) {
    std::vector<std::string> copy = domains;
    configured.swap(copy);
    return true;
  }

  // Only domains the list does not hold yet are added; repeats within the argument stay.
  std::vector<std::string> fresh;
  for (const std::string& domain : domains) {
    if (!nivex::Holds(configured, domain)) {
      fresh.push_back(domain);
    }
  }

  std::vector<std::string> merged;
  merged.reserve(configured.size() + fresh.size());
  if (type == SET_DOMAIN_PREPEND) {
    merged.insert(merged.end(), fresh.begin(), fresh.end());
    merged.insert(merged.end(), configured.begin(), configured.end());
  } else if (type == SET_DOMAIN_APPEND) {
    merged.insert(merged.end(), configured.begin(), configured.end());
    merged.insert(merged.end(), fresh.begin(), fresh.end());
  } else {
    VEK_LOG(vek::VEK_LOG_WARN, "set server domain fail with invalid type %d",
            static_cast<int>(type));
    return false;
  }
  configured.swap(merged);
  return true;
}

bool CGlobalDomainConfig::GetHttpSrvDomain(std::vector<std::string>& out, bool withDefault) {
  return NIVEX_NO_THROW(kFail, "get http server domain", false, [&] {
    vek::CReadLockUtil guard(m_rwLock);
    if (!withDefault) {
      out = m_vecHttpSrvDomain;
      return true;
    }
    return DoGetSrvDomain(out, m_vecHttpSrvDomain, m_vecDefaultHttpSrvDomain);
  });
}

bool CGlobalDomainConfig::GetTcpSrvDomain(std::vector<std::string>& out, bool withDefault) {
  return NIVEX_NO_THROW(kFail, "get tcp server domain", false, [&] {
    vek::CReadLockUtil guard(m_rwLock);
    if (!withDefault) {
      out = m_vecTcpSrvDomain;
      return true;
    }
    return DoGetSrvDomain(out, m_vecTcpSrvDomain, m_vecDefaultTcpSrvDomain);
  });
}

bool CGlobalDomainConfig::SetHttpSrvDomain(const std::vector<std::string>& domains,
                                           SetDomainType type) {
  return NIVEX_NO_THROW(kFail, "set http server domain", false, [&] {
    vek::CWriteLockUtil guard(m_rwLock);
    return DoSetSrvDomain(domains, m_vecHttpSrvDomain, type);
  });
}

bool CGlobalDomainConfig::SetTcpSrvDomain(const std::vector<std::string>& domains,
                                          SetDomainType type) {
  return NIVEX_NO_THROW(kFail, "set tcp server domain", false, [&] {
    vek::CWriteLockUtil guard(m_rwLock);
    return DoSetSrvDomain(domains, m_vecTcpSrvDomain, type);
  });
}

bool CGlobalDomainConfig::SetDefaultSrvDomain(const std::vector<std::string>& tcpDefaults,
                                              const std::vector<std::string>& httpDefaults) {
  NIVEX_NO_THROW(kFail, "set default server domain", false, [&] {
    // Copies are made before the lock, so the store changes only by swaps that cannot fail.
    std::vector<std::string> tcp = tcpDefaults;
    std::vector<std::string> http = httpDefaults;
    vek::CWriteLockUtil guard(m_rwLock);
    if (!tcp.empty()) {
      m_vecDefaultTcpSrvDomain.swap(tcp);
    }
    if (!http.empty()) {
      m_vecDefaultHttpSrvDomain.swap(http);
    }
    return true;
  });
  return true;
}

void CGlobalDomainConfig::DisableDefaultDomain() {
  nivex::GuardedWrite("disable default domain", m_rwLock, *this,
                      &CGlobalDomainConfig::m_bDisableDefaultDomain, true);
}

bool CGlobalDomainConfig::IsEnableHttps() {
  // A lock that cannot be taken answers the constructed default.
  return nivex::GuardedRead("is enable https", true, m_rwLock, *this,
                            &CGlobalDomainConfig::m_bEnableHttps);
}

bool CGlobalDomainConfig::IsDisableRedirectRequest() {
  return nivex::GuardedRead("is disable redirect", false, m_rwLock, *this,
                            &CGlobalDomainConfig::m_bDisableRedirect);
}

bool CGlobalDomainConfig::IsDisableModifyDomain() {
  return nivex::GuardedRead("is disable modify domain", false, m_rwLock, *this,
                            &CGlobalDomainConfig::m_bDisableModifyDomain);
}

bool CGlobalDomainConfig::IsDisableCert() {
  return nivex::GuardedRead("is disable cert", false, m_rwLock, *this,
                            &CGlobalDomainConfig::m_bDisableCert);
}

bool CGlobalDomainConfig::SetEnableHttps(bool enable) {
  nivex::GuardedWrite("set enable https", m_rwLock, *this, &CGlobalDomainConfig::m_bEnableHttps,
                      enable);
  return true;
}

void CGlobalDomainConfig::SetDisableCert(bool disable) {
  nivex::GuardedWrite("set disable cert", m_rwLock, *this, &CGlobalDomainConfig::m_bDisableCert,
                      disable);
}

std::string CGlobalDomainConfig::GetSock5ProxyHost() {
  return nivex::GuardedRead("get sock5 proxy host", std::string(), m_rwLock, *this,
                            &CGlobalDomainConfig::m_strSock5ProxyHost);
}

void CGlobalDomainConfig::SetSock5ProxyHost(const std::string& host) {
  nivex::GuardedWrite("set sock5 proxy host", m_rwLock, *this,
                      &CGlobalDomainConfig::m_strSock5ProxyHost, host);
}

int CGlobalDomainConfig::GetSock5ProxyPort() {
  return nivex::GuardedRead("get sock5 proxy port", -1, m_rwLock, *this,
                            &CGlobalDomainConfig::m_nSock5ProxyPort);
}

void CGlobalDomainConfig::SetSock5ProxyPort(int port) {
  nivex::GuardedWrite("set sock5 proxy port", m_rwLock, *this,
                      &CGlobalDomainConfig::m_nSock5ProxyPort, port);
}
