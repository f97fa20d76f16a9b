// The server domain configuration of the process.
//
// Holds the configured and default lists of the HTTP server domains (the failover list of every
// HTTP transfer) and of the TCP server domains (handed out to the agent's TCP connections), the
// switches that govern transfers and the SOCKS5 proxy. Built once per process with the
// deployment's defaults on the first GetInstance(), then changed by domaincfg.ini (ParseConfig,
// CheckDomaincfg) and by the setters; it lives until the process ends.
//
// Thread-safe: every getter takes the shared side of one read-write lock, every setter the
// exclusive side, and the lock is held only inside one operation. No operation throws; a refused
// change is logged and answered with false, leaving the store as it was, and a file that cannot
// be read leaves the store untouched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "NivexExport.h"
#include "vek/MutexUtil.h"

// How a new list is merged into a configured list.
enum SetDomainType : int32_t {
  SET_DOMAIN_PREPEND = 0,  // new domains not in the list yet go before it, in their order
  SET_DOMAIN_APPEND = 1,   // new domains not in the list yet go after it, in their order
  SET_DOMAIN_REPLACE = 2,  // the list becomes the new list
};

class NIVEX_API CGlobalDomainConfig {
 public:
  static CGlobalDomainConfig* GetInstance();

  // With withDefault false: out = the configured list, true. With true: the configured domains
  // followed by the defaults not among them (the configured ones alone when default domains are
  // disabled and there are any); false, with out untouched, when both lists are empty.
  bool GetHttpSrvDomain(std::vector<std::string>& out, bool withDefault) VEK_EXCLUDES(m_rwLock);
  bool GetTcpSrvDomain(std::vector<std::string>& out, bool withDefault) VEK_EXCLUDES(m_rwLock);

  // Merge into the configured list. False, with the list unchanged, for an empty argument, a
  // refusal by the modify switch, or an invalid type (both logged).
  bool SetHttpSrvDomain(const std::vector<std::string>& domains, SetDomainType type)
      VEK_EXCLUDES(m_rwLock);
  bool SetTcpSrvDomain(const std::vector<std::string>& domains, SetDomainType type)
      VEK_EXCLUDES(m_rwLock);

  // Replaces each default list by its argument when the argument is not empty. Always true.
  bool SetDefaultSrvDomain(const std::vector<std::string>& tcpDefaults,
                           const std::vector<std::string>& httpDefaults) VEK_EXCLUDES(m_rwLock);

  void DisableDefaultDomain() VEK_EXCLUDES(m_rwLock);
  bool IsEnableHttps() VEK_EXCLUDES(m_rwLock);
  bool IsDisableRedirectRequest() VEK_EXCLUDES(m_rwLock);
  bool IsDisableModifyDomain() VEK_EXCLUDES(m_rwLock);
  bool IsDisableCert() VEK_EXCLUDES(m_rwLock);
  bool SetEnableHttps(bool enable) VEK_EXCLUDES(m_rwLock);
  void SetDisableCert(bool disable) VEK_EXCLUDES(m_rwLock);

  std::string GetSock5ProxyHost() VEK_EXCLUDES(m_rwLock);
  void SetSock5ProxyHost(const std::string& host) VEK_EXCLUDES(m_rwLock);
  int GetSock5ProxyPort() VEK_EXCLUDES(m_rwLock);
  void SetSock5ProxyPort(int port) VEK_EXCLUDES(m_rwLock);

  // Reads domaincfg.ini at path and applies it. True when the file was read and applied.
  bool ParseConfig(const std::string& path) VEK_EXCLUDES(m_rwLock);
  // Parses the file again when its modification time differs from the one last parsed. True
  // only when it changed and was parsed with success.
  bool CheckDomaincfg(const std::string& path) VEK_EXCLUDES(m_rwLock);
  // True when the file exists and its modification time is the one last parsed: the store holds
  // what the file says.
  bool IsDomaincfgCurrent(const std::string& path) VEK_EXCLUDES(m_rwLock);

  CGlobalDomainConfig(const CGlobalDomainConfig&) = delete;
  CGlobalDomainConfig& operator=(const CGlobalDomainConfig&) = delete;

 private:
  // The unit tests build private instances through it, so that each test starts from a fresh
  // store instead of the one process-wide instance. Defined only in the test suite.
  friend class CGlobalDomainConfigTestPeer;

  CGlobalDomainConfig();
  ~CGlobalDomainConfig();

  // Workers of the getters and setters.
  bool DoGetSrvDomain(std::vector<std::string>& out, const std::vector<std::string>& configured,
                      const std::vector<std::string>& defaults) VEK_REQUIRES_SHARED(m_rwLock);
  bool DoSetSrvDomain(const std::vector<std::string>& domains, std::vector<std::string>& configured,
                      SetDomainType type) VEK_REQUIRES(m_rwLock);

  vek::CReadWriteLockUtil m_rwLock;
  std::vector<std::string> m_vecTcpSrvDomain VEK_GUARDED_BY(m_rwLock);
  std::vector<std::string> m_vecDefaultTcpSrvDomain VEK_GUARDED_BY(m_rwLock);
  std::vector<std::string> m_vecHttpSrvDomain VEK_GUARDED_BY(m_rwLock);
  std::vector<std::string> m_vecDefaultHttpSrvDomain VEK_GUARDED_BY(m_rwLock);
  std::string m_strSock5ProxyHost VEK_GUARDED_BY(m_rwLock);
  int32_t m_nSock5ProxyPort VEK_GUARDED_BY(m_rwLock);
  bool m_bEnableHttps VEK_GUARDED_BY(m_rwLock);
  bool m_bDisableRedirect VEK_GUARDED_BY(m_rwLock);
  bool m_bDisableDefaultDomain VEK_GUARDED_BY(m_rwLock);
  bool m_bDisableModifyDomain VEK_GUARDED_BY(m_rwLock);
  bool m_bDisableCert VEK_GUARDED_BY(m_rwLock);
  int64_t m_nLastModifiedTime VEK_GUARDED_BY(m_rwLock);
};
