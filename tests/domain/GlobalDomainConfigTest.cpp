// The server domain store: defaults, list requests, merges, refusals, the plain settings, and the
// process-wide store.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DomainTestSupport.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using Peer = CGlobalDomainConfigTestPeer;

const char kRefusal[] = "disable modify domain, do not allow to add new tcp server domain";

// Both kinds of list share every rule; each table runs against both.
struct ListKind {
  const char* name;
  bool (CGlobalDomainConfig::*get)(std::vector<std::string>&, bool);
  bool (CGlobalDomainConfig::*set)(const std::vector<std::string>&, SetDomainType);
  // Sets this kind's defaults and leaves the other kind's as they were.
  void (*setDefaults)(CGlobalDomainConfig&, const StringList&);
};

const ListKind kKinds[] = {
    {"http", &CGlobalDomainConfig::GetHttpSrvDomain, &CGlobalDomainConfig::SetHttpSrvDomain,
     [](CGlobalDomainConfig& c, const StringList& d) { c.SetDefaultSrvDomain({}, d); }},
    {"tcp", &CGlobalDomainConfig::GetTcpSrvDomain, &CGlobalDomainConfig::SetTcpSrvDomain,
     [](CGlobalDomainConfig& c, const StringList& d) { c.SetDefaultSrvDomain(d, {}); }},
};

TEST(GlobalDomainConfigStore, FreshStoreHoldsTheBuiltInDefaults) {
  auto config = Peer::Make();
  const DomainState s = Peer::State(*config);

  EXPECT_TRUE(s.vecTcp.empty());
  EXPECT_TRUE(s.vecHttp.empty());
  EXPECT_EQ(s.vecDefaultTcp, BuiltInTcpHosts());
  EXPECT_EQ(s.vecDefaultTcp.size(), 5u);
  EXPECT_EQ(s.vecDefaultHttp, BuiltInHttpHosts());
  ASSERT_EQ(s.vecDefaultHttp.size(), 6u);
  // The CDN host leads the HTTP list: it alone carries the marker that makes POSTs skip it.
  const std::string marker = nivex::deployment::kCdnHostMarker;
  if (!marker.empty()) {
    EXPECT_NE(s.vecDefaultHttp.front().find(marker), std::string::npos);
    for (size_t i = 1; i < s.vecDefaultHttp.size(); ++i) {
      EXPECT_EQ(s.vecDefaultHttp[i].find(marker), std::string::npos) << s.vecDefaultHttp[i];
    }
  }
  EXPECT_EQ(s.strProxyHost, "");
  EXPECT_EQ(s.nProxyPort, -1);
  EXPECT_TRUE(s.bEnableHttps);
  EXPECT_FALSE(s.bDisableRedirect || s.bDisableDefaultDomain || s.bDisableModifyDomain ||
               s.bDisableCert);
  EXPECT_EQ(s.nLastModifiedTime, 0);
  // The fleet settings are off.
  EXPECT_EQ(s.nRememberServerSeconds, 0u);
  EXPECT_EQ(s.nOutageWaitSeconds, 0u);

  std::vector<std::string> out{"stale"};
  EXPECT_TRUE(config->GetHttpSrvDomain(out, true));
  EXPECT_EQ(out, BuiltInHttpHosts());
  EXPECT_TRUE(config->GetTcpSrvDomain(out, true));
  EXPECT_EQ(out, BuiltInTcpHosts());
  out = {"stale"};
  EXPECT_TRUE(config->GetHttpSrvDomain(out, false));
  EXPECT_TRUE(out.empty());
}

TEST(GlobalDomainConfigStore, ListWithDefaults) {
  struct Case {
    const char* name;
    StringList configured;
    StringList defaults;
    bool bDisableDefault;
    StringList expected;
  };
  const Case cases[] = {
      // The configured domains first, then the defaults not among them.
      {"merged", {"b", "x"}, {"a", "b", "c"}, false, {"b", "x", "a", "c"}},
      {"all held", {"c", "b", "a"}, {"a", "b", "c"}, false, {"c", "b", "a"}},
      {"nothing configured", {}, {"a", "b"}, false, {"a", "b"}},
      // The comparison is exact: a domain in another case is another domain.
      {"case-sensitive", {"A"}, {"a", "b"}, false, {"A", "a", "b"}},
      // Default domains disabled: the configured ones alone, unless there are none.
      {"defaults disabled", {"b", "x"}, {"a", "b", "c"}, true, {"b", "x"}},
      {"disabled, nothing configured", {}, {"a", "b"}, true, {"a", "b"}},
  };
  for (const ListKind& kind : kKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ": " + c.name);
      auto config = Peer::Make();
      kind.setDefaults(*config, c.defaults);
      if (!c.configured.empty()) {
        ASSERT_TRUE(((*config).*kind.set)(c.configured, SET_DOMAIN_REPLACE));
      }
      if (c.bDisableDefault) config->DisableDefaultDomain();

      std::vector<std::string> out{"stale"};
      EXPECT_TRUE(((*config).*kind.get)(out, true));
      EXPECT_EQ(out, c.expected);
      out = {"stale"};
      EXPECT_TRUE(((*config).*kind.get)(out, false));
      EXPECT_EQ(out, c.configured);
    }
  }
}

TEST(GlobalDomainConfigStore, ListWithoutAnyDomainLeavesOutAlone) {
  for (const ListKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    auto config = Peer::Make();
    Peer::ClearDefaults(*config);
    std::vector<std::string> out{"caller's"};
    EXPECT_FALSE(((*config).*kind.get)(out, true));
    EXPECT_EQ(out, StringList{"caller's"});
    // Without defaults asked for, the empty configured list is a valid answer.
    EXPECT_TRUE(((*config).*kind.get)(out, false));
    EXPECT_TRUE(out.empty());
  }
}

TEST(GlobalDomainConfigStore, Merge) {
  struct Case {
    const char* name;
    StringList initial;
    StringList domains;
    int type;
    bool bResult;
    StringList expected;
    const char* log;  // level 3 line, or nullptr for none
  };
  const Case cases[] = {
      // Only domains the list does not hold are added; repeats within the argument stay.
      {"prepend",
       {"a", "b"},
       {"c", "a", "c"},
       SET_DOMAIN_PREPEND,
       true,
       {"c", "c", "a", "b"},
       nullptr},
      {"append",
       {"a", "b"},
       {"c", "a", "c"},
       SET_DOMAIN_APPEND,
       true,
       {"a", "b", "c", "c"},
       nullptr},
      {"replace", {"a", "b"}, {"c", "a", "c"}, SET_DOMAIN_REPLACE, true, {"c", "a", "c"}, nullptr},
      {"nothing new", {"a", "b"}, {"b", "a"}, SET_DOMAIN_PREPEND, true, {"a", "b"}, nullptr},
      {"into an empty list", {}, {"x", "y"}, SET_DOMAIN_APPEND, true, {"x", "y"}, nullptr},
      // Refusals leave the list as it was.
      {"empty argument", {"a"}, {}, SET_DOMAIN_REPLACE, false, {"a"}, nullptr},
      {"type 3", {"a"}, {"b"}, 3, false, {"a"}, "set server domain fail with invalid type 3"},
      {"type -1", {"a"}, {"b"}, -1, false, {"a"}, "set server domain fail with invalid type -1"},
  };
  for (const ListKind& kind : kKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ": " + c.name);
      auto config = Peer::Make();
      if (!c.initial.empty()) {
        ASSERT_TRUE(((*config).*kind.set)(c.initial, SET_DOMAIN_REPLACE));
      }
      nivextest::LogCapture log;
      EXPECT_EQ(((*config).*kind.set)(c.domains, static_cast<SetDomainType>(c.type)), c.bResult);
      std::vector<std::string> out;
      ((*config).*kind.get)(out, false);
      EXPECT_EQ(out, c.expected);
      if (c.log) {
        EXPECT_TRUE(log.Has(vek::VEK_LOG_WARN, c.log));
        EXPECT_EQ(log.Records().size(), 1u);
        EXPECT_EQ(log.Records()[0].strSource, "GlobalDomainConfig");
      } else {
        EXPECT_TRUE(log.Records().empty());
      }
    }
  }
}

TEST(GlobalDomainConfigStore, ModifySwitchAllowsOnlyTheFirstSet) {
  for (const ListKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    auto config = Peer::Make();
    Peer::SetDisableModifyDomain(*config, true);
    nivextest::LogCapture log;

    EXPECT_TRUE(((*config).*kind.set)({"first"}, SET_DOMAIN_APPEND));
    EXPECT_TRUE(log.Records().empty());
    for (int type : {0, 1, 2, 3}) {  // prepend, append, replace, invalid
      EXPECT_FALSE(((*config).*kind.set)({"later"}, static_cast<SetDomainType>(type)));
    }
    // The HTTP list is refused with the same text as the TCP list.
    EXPECT_EQ(log.Count(kRefusal), 4u);
    EXPECT_TRUE(log.Has(vek::VEK_LOG_WARN, kRefusal));
    std::vector<std::string> out;
    ((*config).*kind.get)(out, false);
    EXPECT_EQ(out, StringList{"first"});
  }
}

TEST(GlobalDomainConfigStore, SetDefaultsReplacesOnlyNonEmptyLists) {
  struct Case {
    const char* name;
    StringList tcp;
    StringList http;
    StringList expectedTcp;
    StringList expectedHttp;
  };
  const Case cases[] = {
      {"http only", {}, {"h1", "h2"}, BuiltInTcpHosts(), {"h1", "h2"}},
      {"tcp only", {"t1"}, {}, {"t1"}, BuiltInHttpHosts()},
      {"both", {"t1"}, {"h1"}, {"t1"}, {"h1"}},
      {"neither", {}, {}, BuiltInTcpHosts(), BuiltInHttpHosts()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = Peer::Make();
    EXPECT_TRUE(config->SetDefaultSrvDomain(c.tcp, c.http));
    const DomainState s = Peer::State(*config);
    EXPECT_EQ(s.vecDefaultTcp, c.expectedTcp);
    EXPECT_EQ(s.vecDefaultHttp, c.expectedHttp);
    // The configured lists are not touched.
    EXPECT_TRUE(s.vecTcp.empty());
    EXPECT_TRUE(s.vecHttp.empty());
  }
}

TEST(GlobalDomainConfigStore, SwitchesAndProxySetters) {
  auto config = Peer::Make();
  EXPECT_TRUE(config->SetEnableHttps(false));
  EXPECT_FALSE(config->IsEnableHttps());
  EXPECT_TRUE(config->SetEnableHttps(true));
  EXPECT_TRUE(config->IsEnableHttps());

  config->SetDisableCert(true);
  EXPECT_TRUE(config->IsDisableCert());
  config->SetDisableCert(false);
  EXPECT_FALSE(config->IsDisableCert());

  // Host and port are stored as given, also an empty host and a port that means "none".
  struct ProxyCase {
    std::string host;
    int port;
  };
  for (const ProxyCase& p : {ProxyCase{"127.0.0.1", 1080}, ProxyCase{"", -7},
                             ProxyCase{"proxy host", 0}, ProxyCase{"h", 70000}}) {
    config->SetSock5ProxyHost(p.host);
    config->SetSock5ProxyPort(p.port);
    EXPECT_EQ(config->GetSock5ProxyHost(), p.host);
    EXPECT_EQ(config->GetSock5ProxyPort(), p.port);
  }

  // The fleet settings take 0 (off) to a day; more is refused and changes nothing.
  struct FleetSetting {
    const char* name;
    bool (CGlobalDomainConfig::*set)(uint32_t);
    uint32_t (CGlobalDomainConfig::*get)();
  };
  for (const FleetSetting& f :
       {FleetSetting{"remember server", &CGlobalDomainConfig::SetRememberServerSeconds,
                     &CGlobalDomainConfig::GetRememberServerSeconds},
        FleetSetting{"outage wait", &CGlobalDomainConfig::SetOutageWaitSeconds,
                     &CGlobalDomainConfig::GetOutageWaitSeconds}}) {
    SCOPED_TRACE(f.name);
    EXPECT_TRUE(((*config).*f.set)(60));
    EXPECT_EQ(((*config).*f.get)(), 60u);
    EXPECT_TRUE(((*config).*f.set)(86400));
    EXPECT_FALSE(((*config).*f.set)(86401));
    EXPECT_FALSE(((*config).*f.set)(UINT32_MAX));
    EXPECT_EQ(((*config).*f.get)(), 86400u);
    EXPECT_TRUE(((*config).*f.set)(0));
    EXPECT_EQ(((*config).*f.get)(), 0u);
  }
  // Each store has its own.
  ASSERT_TRUE(config->SetRememberServerSeconds(30));
  auto other = Peer::Make();
  EXPECT_EQ(other->GetRememberServerSeconds(), 0u);
  EXPECT_EQ(config->GetRememberServerSeconds(), 30u);

  // Neither the redirect switch nor the modify switch has a setter; they stay off.
  EXPECT_FALSE(config->IsDisableRedirectRequest());
  EXPECT_FALSE(config->IsDisableModifyDomain());
}

// The process-wide store, fresh in the test's process (no other test here touches it).
TEST(GlobalDomainSingleton, OneInstanceWithTheDefaultsThatAParseChanges) {
  // Threads that race for the first call all get the same instance.
  constexpr int kThreads = 8;
  std::vector<CGlobalDomainConfig*> seen(kThreads, nullptr);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[i] = CGlobalDomainConfig::GetInstance();
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  CGlobalDomainConfig* config = CGlobalDomainConfig::GetInstance();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(std::set<CGlobalDomainConfig*>(seen.begin(), seen.end()),
            std::set<CGlobalDomainConfig*>{config});

  std::vector<std::string> out;
  EXPECT_TRUE(config->GetHttpSrvDomain(out, true));
  EXPECT_EQ(out, BuiltInHttpHosts());
  EXPECT_TRUE(config->GetTcpSrvDomain(out, true));
  EXPECT_EQ(out, BuiltInTcpHosts());

  nivextest::TempDir dir;
  const std::string path = dir.Write("domaincfg.ini", "update_srv_domain=srvA|srvB\n");
  ASSERT_TRUE(SetFileTime(path, 1700000000));
  EXPECT_TRUE(config->ParseConfig(path));
  StringList expected{"srvA", "srvB"};
  const StringList builtIn = BuiltInHttpHosts();
  expected.insert(expected.end(), builtIn.begin(), builtIn.end());
  EXPECT_TRUE(CGlobalDomainConfig::GetInstance()->GetHttpSrvDomain(out, true));
  EXPECT_EQ(out, expected);
  EXPECT_FALSE(config->CheckDomaincfg(path));
}

}  // namespace
