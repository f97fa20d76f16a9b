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
//
// Who reads what: every HTTP transfer over the server list reads the HTTP list (with defaults),
// the proxy and the switches when it starts or prepares an attempt, so a change applies to
// attempts that start afterwards. The TCP list is the agent's own business: the library only
// keeps it. A parse of domaincfg.ini (at vek::InitNivexCommon, and when a request finds the file
// changed) sets every switch from the file, so it undoes a setter of a switch; lists and proxy
// change only when the file names them (docs/domain.md has the keys and the merge rules).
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
  // Domains compare as exact text; each is "host" or "host:port", as the HTTP transfers put it in
  // place of a URL's host. With true this is the list an HTTP transfer tries, in its order.
  bool GetHttpSrvDomain(std::vector<std::string>& out, bool withDefault) VEK_EXCLUDES(m_rwLock);
  // The same for the TCP server domains, which the library only hands out.
  bool GetTcpSrvDomain(std::vector<std::string>& out, bool withDefault) VEK_EXCLUDES(m_rwLock);

  // Merge into the configured list. False, with the list unchanged, for an empty argument, a
  // refusal by the modify switch, or an invalid type (both logged).
  // PREPEND and APPEND add only the domains the list does not hold yet (repeats within domains
  // stay); REPLACE takes domains as they are. With disable_modify_domain on (domaincfg.ini) a
  // list that is not empty is never changed: level 3 "disable modify domain, do not allow to add
  // new tcp server domain" (the same text for both lists). A later parse of domaincfg.ini that
  // names the list prepends its domains (or replaces the list with the modify switch on). The
  // remembered servers of the HTTP service are kept: CleanHttpCache() forgets them.
  bool SetHttpSrvDomain(const std::vector<std::string>& domains, SetDomainType type)
      VEK_EXCLUDES(m_rwLock);
  // The same for the TCP list.
  bool SetTcpSrvDomain(const std::vector<std::string>& domains, SetDomainType type)
      VEK_EXCLUDES(m_rwLock);

  // Replaces each default list by its argument when the argument is not empty. Always true.
  // The defaults start as the deployment's built-in hosts (placeholders under .invalid in a
  // development build). A parse whose file turns on disable_default_domain and
  // disable_modify_domain (and names both lists) empties both default lists again.
  bool SetDefaultSrvDomain(const std::vector<std::string>& tcpDefaults,
                           const std::vector<std::string>& httpDefaults) VEK_EXCLUDES(m_rwLock);

  // Leaves the default domains out of the lists with defaults while a configured list is not
  // empty (an empty one still falls back to the defaults). There is no setter to turn it off: the
  // next parse of domaincfg.ini sets the switch from the file's disable_default_domain (off when
  // the file does not name it).
  void DisableDefaultDomain() VEK_EXCLUDES(m_rwLock);
  // The HTTPS upgrade switch (https_enable; on by default): while on, HTTP transfers send
  // http:// URLs as https:// and verify the server against the HTTP service's CA file.
  bool IsEnableHttps() VEK_EXCLUDES(m_rwLock);
  // disable_redirect of domaincfg.ini (off by default): GET downloads skip the cache proxy and
  // redirect routes even when a record asks for them.
  bool IsDisableRedirectRequest() VEK_EXCLUDES(m_rwLock);
  // disable_modify_domain of domaincfg.ini (off by default): lists that are not empty cannot be
  // changed (see SetHttpSrvDomain). Only a parse sets it.
  bool IsDisableModifyDomain() VEK_EXCLUDES(m_rwLock);
  // disable_cert of domaincfg.ini (off by default): HTTPS upgrades give the engine no CA file, so
  // servers are verified against the system's CA store.
  bool IsDisableCert() VEK_EXCLUDES(m_rwLock);
  // Sets the HTTPS upgrade switch (what IHttpInterface::SetHttpsConf calls); the next parse of
  // domaincfg.ini sets it again from the file. Always true.
  bool SetEnableHttps(bool enable) VEK_EXCLUDES(m_rwLock);
  // Sets the disable_cert switch; the next parse sets it again from the file.
  void SetDisableCert(bool disable) VEK_EXCLUDES(m_rwLock);

  // The SOCKS5 proxy that HTTP transfers (with bUseProxy) go through as "socks5h://HOST:PORT",
  // so host names are resolved by the proxy: used while the host is not empty and the port is
  // above 0. Empty and -1 by default; a parse changes each only when the file names it with a
  // usable value. The setters take any value as it is (no check, no log line).
  std::string GetSock5ProxyHost() VEK_EXCLUDES(m_rwLock);
  void SetSock5ProxyHost(const std::string& host) VEK_EXCLUDES(m_rwLock);
  int GetSock5ProxyPort() VEK_EXCLUDES(m_rwLock);
  void SetSock5ProxyPort(int port) VEK_EXCLUDES(m_rwLock);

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
  // The whole parse is applied under one hold of the lock (a reader sees all of it or none) and
  // its modification time is kept for CheckDomaincfg. False without a log line for an empty
  // path, a missing file or a directory; false with level 2 "readConfig NetWorkConfigFilePath
  // Fail" and a level-3 line with the cause for a file that cannot be read or is larger than
  // 1 MiB; the store is then unchanged.
  bool ParseConfig(const std::string& path) VEK_EXCLUDES(m_rwLock);
  // Parses the file again when its modification time differs from the one last parsed. True
  // only when it changed and was parsed with success.
  // The time is in whole seconds: a file rewritten within the second of the last parse looks
  // unchanged. A changed file is announced at level 4 "domaincfg is modify, time is T" before
  // the parse (a missing file counts as time 0).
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
