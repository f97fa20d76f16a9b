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
  bool GetHttpSrvDomain(std::vector<std::string>& out, bool withDefault);
  bool GetTcpSrvDomain(std::vector<std::string>& out, bool withDefault);

  // Merge into the configured list. False, with the list unchanged, for an empty argument, a
  // refusal by the modify switch, or an invalid type (both logged).
  bool SetHttpSrvDomain(const std::vector<std::string>& domains, SetDomainType type);
  bool SetTcpSrvDomain(const std::vector<std::string>& domains, SetDomainType type);

  // Replaces each default list by its argument when the argument is not empty. Always true.
  bool SetDefaultSrvDomain(const std::vector<std::string>& tcpDefaults,
                           const std::vector<std::string>& httpDefaults);

  void DisableDefaultDomain();
  bool IsEnableHttps();
  bool IsDisableRedirectRequest();
  bool IsDisableModifyDomain();
  bool IsDisableCert();
  bool SetEnableHttps(bool enable);
  void SetDisableCert(bool disable);

  std::string GetSock5ProxyHost();
  void SetSock5ProxyHost(const std::string& host);
  int GetSock5ProxyPort();
  void SetSock5ProxyPort(int port);

  // Settings for fleets of hosts, both off (0) by default; domaincfg.ini sets them with the keys
  // "remember_server_seconds" and "outage_wait_seconds" (docs/domain.md).
  //
  // Remember server: the server that the failover remembered (the one tried first) is forgotten
  // this many seconds after it was remembered, so that requests go back to the head of the
  // list; 0 keeps it until another server succeeds. Outage wait: a request over the server list
  // that follows requests that failed on every server first waits a random time, drawn from up
  // to one second after the first such request and from twice as long after each further one,
  // never more than this many seconds nor longer than the request's own time limit; 0 never
  // waits. Values above kMaxFleetSeconds are refused (false, setting unchanged).
  static constexpr uint32_t kMaxFleetSeconds = 86400;
  uint32_t GetRememberServerSeconds();
  bool SetRememberServerSeconds(uint32_t seconds);
  uint32_t GetOutageWaitSeconds();
  bool SetOutageWaitSeconds(uint32_t seconds);

  // Reads domaincfg.ini at path and applies it. True when the file was read and applied.
  bool ParseConfig(const std::string& path);
  // Parses the file again when its modification time differs from the one last parsed. True
  // only when it changed and was parsed with success.
  bool CheckDomaincfg(const std::string& path);
  // True when the file exists and its modification time is the one last parsed: the store holds
  // what the file says.
  bool IsDomaincfgCurrent(const std::string& path);

  CGlobalDomainConfig(const CGlobalDomainConfig&) = delete;
  CGlobalDomainConfig& operator=(const CGlobalDomainConfig&) = delete;

 private:
  // The unit tests build private instances through it, so that each test starts from a fresh
  // store instead of the one process-wide instance. Defined only in the test suite.
  friend class CGlobalDomainConfigTestPeer;

  CGlobalDomainConfig();
  ~CGlobalDomainConfig();

  // Workers; the caller holds m_rwLock (shared for the getter, exclusive for the setter).
  bool DoGetSrvDomain(std::vector<std::string>& out, const std::vector<std::string>& configured,
                      const std::vector<std::string>& defaults);
  bool DoSetSrvDomain(const std::vector<std::string>& domains, std::vector<std::string>& configured,
                      SetDomainType type);

  vek::CReadWriteLockUtil m_rwLock;  // guards every member below
  std::vector<std::string> m_vecTcpSrvDomain;
  std::vector<std::string> m_vecDefaultTcpSrvDomain;
  std::vector<std::string> m_vecHttpSrvDomain;
  std::vector<std::string> m_vecDefaultHttpSrvDomain;
  std::string m_strSock5ProxyHost;
  int32_t m_nSock5ProxyPort;
  bool m_bEnableHttps;
  bool m_bDisableRedirect;
  bool m_bDisableDefaultDomain;
  bool m_bDisableModifyDomain;
  bool m_bDisableCert;
  int64_t m_nLastModifiedTime;
};
