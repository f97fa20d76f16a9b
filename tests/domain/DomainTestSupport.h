// Test support of the server domain configuration: private stores, a snapshot of a store's whole
// state, and files with an explicit modification time.
//
// The process-wide store cannot be reset, so every test builds its own store through
// CGlobalDomainConfigTestPeer (a friend of the class) and starts from the built-in defaults.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "GlobalDomainConfig.h"
#include "nivex/DeploymentSettings.h"
#include "support/FileTime.h"

using StringList = std::vector<std::string>;

// Everything a store holds, read in one go for comparison.
struct DomainState {
  StringList vecTcp;
  StringList vecHttp;
  StringList vecDefaultTcp;
  StringList vecDefaultHttp;
  std::string strProxyHost;
  int nProxyPort = -1;
  bool bEnableHttps = true;
  bool bDisableRedirect = false;
  bool bDisableDefaultDomain = false;
  bool bDisableModifyDomain = false;
  bool bDisableCert = false;
  int64_t nLastModifiedTime = 0;
  uint32_t nRememberServerSeconds = 0;
  uint32_t nOutageWaitSeconds = 0;

  bool operator==(const DomainState& o) const {
    return vecTcp == o.vecTcp && vecHttp == o.vecHttp && vecDefaultTcp == o.vecDefaultTcp &&
           vecDefaultHttp == o.vecDefaultHttp && strProxyHost == o.strProxyHost &&
           nProxyPort == o.nProxyPort && bEnableHttps == o.bEnableHttps &&
           bDisableRedirect == o.bDisableRedirect &&
           bDisableDefaultDomain == o.bDisableDefaultDomain &&
           bDisableModifyDomain == o.bDisableModifyDomain && bDisableCert == o.bDisableCert &&
           nLastModifiedTime == o.nLastModifiedTime &&
           nRememberServerSeconds == o.nRememberServerSeconds &&
           nOutageWaitSeconds == o.nOutageWaitSeconds;
  }
};

inline std::ostream& operator<<(std::ostream& os, const StringList& list) {
  os << "[";
  for (size_t i = 0; i < list.size(); ++i) os << (i ? ", " : "") << '"' << list[i] << '"';
  return os << "]";
}

inline std::ostream& operator<<(std::ostream& os, const DomainState& s) {
  return os << "{tcp " << s.vecTcp << " http " << s.vecHttp << " defTcp " << s.vecDefaultTcp
            << " defHttp " << s.vecDefaultHttp << " proxy \"" << s.strProxyHost
            << "\":" << s.nProxyPort << " https " << s.bEnableHttps << " noRedirect "
            << s.bDisableRedirect << " noDefault " << s.bDisableDefaultDomain << " noModify "
            << s.bDisableModifyDomain << " noCert " << s.bDisableCert << " mtime "
            << s.nLastModifiedTime << " remember " << s.nRememberServerSeconds << " outage wait "
            << s.nOutageWaitSeconds << "}";
}

inline StringList BuiltInTcpHosts() {
  return StringList(std::begin(nivex::deployment::kDefaultTcpHosts),
                    std::end(nivex::deployment::kDefaultTcpHosts));
}
inline StringList BuiltInHttpHosts() {
  return StringList(std::begin(nivex::deployment::kDefaultHttpHosts),
                    std::end(nivex::deployment::kDefaultHttpHosts));
}

class CGlobalDomainConfigTestPeer {
 public:
  struct Deleter {
    void operator()(CGlobalDomainConfig* config) const { Destroy(config); }
  };
  using Holder = std::unique_ptr<CGlobalDomainConfig, Deleter>;

  // A store of its own, built exactly as the process-wide one.
  static Holder Make() { return Holder(new CGlobalDomainConfig()); }

  static DomainState State(CGlobalDomainConfig& c) {
    DomainState s;
    c.GetTcpSrvDomain(s.vecTcp, false);
    c.GetHttpSrvDomain(s.vecHttp, false);
    s.strProxyHost = c.GetSock5ProxyHost();
    s.nProxyPort = c.GetSock5ProxyPort();
    s.bEnableHttps = c.IsEnableHttps();
    s.bDisableRedirect = c.IsDisableRedirectRequest();
    s.bDisableModifyDomain = c.IsDisableModifyDomain();
    s.bDisableCert = c.IsDisableCert();
    s.nRememberServerSeconds = c.GetRememberServerSeconds();
    s.nOutageWaitSeconds = c.GetOutageWaitSeconds();
    // No getter hands these out; read them directly.
    vek::CReadLockUtil guard(c.m_rwLock);
    s.vecDefaultTcp = c.m_vecDefaultTcpSrvDomain;
    s.vecDefaultHttp = c.m_vecDefaultHttpSrvDomain;
    s.bDisableDefaultDomain = c.m_bDisableDefaultDomain;
    s.nLastModifiedTime = c.m_nLastModifiedTime;
    return s;
  }

  // States that no public operation reaches with non-empty built-in defaults: a store without
  // any default, and the modify switch set while a configured list is still empty.
  static void ClearDefaults(CGlobalDomainConfig& c) {
    vek::CWriteLockUtil guard(c.m_rwLock);
    c.m_vecDefaultTcpSrvDomain.clear();
    c.m_vecDefaultHttpSrvDomain.clear();
  }
  static void SetDisableModifyDomain(CGlobalDomainConfig& c, bool disable) {
    vek::CWriteLockUtil guard(c.m_rwLock);
    c.m_bDisableModifyDomain = disable;
  }

  // Destroys the store and builds a new one in its place, at the same address.
  static void RebuildInPlace(CGlobalDomainConfig& c) {
    c.~CGlobalDomainConfig();
    new (&c) CGlobalDomainConfig();
  }

 private:
  static void Destroy(CGlobalDomainConfig* config) { delete config; }
};

using nivextest::SetFileTime;
