// Test helper: puts the process-wide domain configuration back into a known state between tests.
//
// The domain configuration is a function-local static of the process that no public operation
// can empty again, so the reset reaches its members through CGlobalDomainConfigTestPeer (a
// friend of the class) under the store's own lock. A test folder that needs other private access
// defines its own peer instead of including this header.
#pragma once

#include <string>
#include <vector>

#include "GlobalDomainConfig.h"
#include "domain/FleetSettings.h"
#include "vek/MutexUtil.h"

class CGlobalDomainConfigTestPeer {
 public:
  // The HTTP server list becomes exactly httpList (no defaults), every switch its default, no
  // proxy, HTTPS as given, the fleet settings off, and no domaincfg.ini parsed yet.
  static void Reset(const std::vector<std::string>& httpList, bool enableHttps = false) {
    CGlobalDomainConfig* c = CGlobalDomainConfig::GetInstance();
    vek::CWriteLockUtil guard(c->m_rwLock);
    c->m_vecTcpSrvDomain.clear();
    c->m_vecDefaultTcpSrvDomain.clear();
    c->m_vecHttpSrvDomain = httpList;
    c->m_vecDefaultHttpSrvDomain.clear();
    c->m_strSock5ProxyHost.clear();
    c->m_nSock5ProxyPort = -1;
    c->m_bEnableHttps = enableHttps;
    c->m_bDisableRedirect = false;
    c->m_bDisableDefaultDomain = false;
    c->m_bDisableModifyDomain = false;
    c->m_bDisableCert = false;
    c->m_nLastModifiedTime = 0;
    nivex::FleetSettingsOf(c) = nivex::FleetSettings();
  }
};
