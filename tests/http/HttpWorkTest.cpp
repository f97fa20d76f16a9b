// CHttpWork's settings, URL functions, identity and stage helpers, and the HTTP singleton with
// the engine's holder count.
#include <gtest/gtest.h>
#include <utime.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "GlobalDomainConfig.h"
#include "NivexInfo.h"
#include "NivexInit.h"
#include "NivexPathInfo.h"
#include "Singleton.h"
#include "common/SingletonRules.h"
#include "http/HttpWork.h"
#include "rig/HttpTestServer.h"
#include "support/HttpWorkTestPeer.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using Engine = CSingleton<vek::CHttpUtil>;
using Work = CSingleton<CHttpWork>;

// The domain configuration is process-wide: put back the switches a test changes.
class DomainSwitchesGuard {
 public:
  DomainSwitchesGuard()
      : m_bHttps(CGlobalDomainConfig::GetInstance()->IsEnableHttps()),
        m_bDisableCert(CGlobalDomainConfig::GetInstance()->IsDisableCert()) {}
  ~DomainSwitchesGuard() {
    CGlobalDomainConfig::GetInstance()->SetEnableHttps(m_bHttps);
    CGlobalDomainConfig::GetInstance()->SetDisableCert(m_bDisableCert);
  }

 private:
  bool m_bHttps;
  bool m_bDisableCert;
};

class HttpWorkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vek::UninitNivexCommon();
    ASSERT_TRUE(vek::InitNivexCommon(m_root.Path()));
    m_pWork = Work::m_pInstance;
    ASSERT_NE(m_pWork, nullptr);
  }
  void TearDown() override { vek::UninitNivexCommon(); }

  std::string CfgPath(const std::string& name) const { return m_root.File("globalcfg/" + name); }

  nivextest::TempDir m_root;
  DomainSwitchesGuard m_switches;
  CHttpWork* m_pWork = nullptr;
};

TEST(ReplaceSubPath, EmptyWhenNothingWasReplaced) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    const char* result;
  };
  const std::vector<Case> cases = {
      {"http://h/a/b?x=1", "a/b?x=1", "c/d", "http://h/c/d"},
      {"a/x/a/x", "a/x", "b", "b/b"},  // every occurrence
      {"abc", "b", "", "ac"},
      {"abc", "b", "b", "abc"},  // replaced by itself still counts as a replacement
      {"http://h/a", "zzz", "c", ""},
      {"http://h/a", "", "c", ""},
      {"", "a", "b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.from);
    EXPECT_EQ(ReplaceSubPath(c.text, c.from, c.to), c.result);
  }
}

TEST_F(HttpWorkTest, HostAndSubPathComeBackEmptyWhenNotFound) {
  struct Case {
    const char* url;
    const char* host;
    const char* path;
  };
  const std::vector<Case> cases = {
      {"http://h:1/a/b", "h:1", "a/b"},
      {"https://h", "h", ""},
      {"http://h/", "h", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(CHttpWorkTestPeer(m_pWork).GetHostNameByUrl(c.url), c.host);
    EXPECT_EQ(CHttpWorkTestPeer(m_pWork).GetSubPathByUrl(c.url), c.path);
  }
}

TEST_F(HttpWorkTest, RemoveProtocolDropsOnlyTheLeadingScheme) {
  struct Case {
    const char* url;
    const char* result;
  };
  const std::vector<Case> cases = {
      {"https://h/p", "h/p"},
      {"http://h/p", "h/p"},
      {"h/p", "h/p"},
      {"ftp://h/p", "ftp://h/p"},
      {"HTTPS://h/p", "h/p"},
      {"Http://h/p", "h/p"},
      {"http://h/r?back=http://x/y", "h/r?back=http://x/y"},
      {"https://h/r?back=https://x/y", "h/r?back=https://x/y"},
      {"", ""},
  };
  IHttpInterface* http = GetHttpInstance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(http->RemoveProtocol(c.url), c.result);
  }
}

TEST_F(HttpWorkTest, HttpToHttpsFollowsTheSwitches) {
  const std::string defaultCert = m_root.Path() + "/globalcfg/nivex.crt";
  struct Case {
    const char* name;
    bool https;
    bool disableCert;
    bool useCert;
    const char* url;
    const char* result;
    std::string cert;
  };
  const std::vector<Case> cases = {
      // Switch on.
      {"upgraded", true, false, true, "http://h/p", "https://h/p", defaultCert},
      {"already https", true, false, true, "https://h/p", "https://h/p", defaultCert},
      {"no scheme", true, false, true, "h/p", "h/p", defaultCert},
      {"upper-case scheme", true, false, true, "HTTP://h/p", "https://h/p", defaultCert},
      {"upper-case https", true, false, true, "HTTPS://h/p", "HTTPS://h/p", defaultCert},
      {"caller wants no certificate", true, false, false, "http://h/p", "https://h/p", ""},
      {"certificates disabled", true, true, true, "http://h/p", "https://h/p", ""},
      // Only the leading scheme: a URL in the query is the caller's data.
      {"url in the query", true, false, true, "http://h/a?next=http://x/y",
       "https://h/a?next=http://x/y", defaultCert},
      // Switch off: unchanged, and the certificate path is emptied.
      {"switch off", false, false, true, "http://h/p", "http://h/p", ""},
      {"switch off, https", false, false, true, "https://h/p", "https://h/p", ""},
  };
  CGlobalDomainConfig* config = CGlobalDomainConfig::GetInstance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config->SetEnableHttps(c.https);
    config->SetDisableCert(c.disableCert);
    std::string cert = "stale.crt";
    EXPECT_EQ(CHttpWorkTestPeer(m_pWork).HttpToHttps(c.url, cert, c.useCert), c.result);
    EXPECT_EQ(cert, c.cert);
  }

  // SetHttpsConf is the same process-wide switch.
  config->SetDisableCert(false);
  EXPECT_TRUE(GetHttpInstance()->SetHttpsConf(false));
  EXPECT_FALSE(config->IsEnableHttps());
  EXPECT_TRUE(GetHttpInstance()->SetHttpsConf(true));
  EXPECT_TRUE(config->IsEnableHttps());
  ASSERT_TRUE(m_pWork->SetCertPath("/etc/agent/server.crt"));
  std::string cert;
  EXPECT_EQ(CHttpWorkTestPeer(m_pWork).HttpToHttps("http://h/p", cert, true), "https://h/p");
  EXPECT_EQ(cert, "/etc/agent/server.crt");
}

TEST_F(HttpWorkTest, CertPathDefaultsToTheGlobalConfigurationDirectory) {
  IHttpInterface* http = GetHttpInstance();
  const std::string defaultCert = m_root.Path() + "/globalcfg/nivex.crt";
  EXPECT_EQ(http->GetCertPath(), defaultCert);
  EXPECT_FALSE(http->SetCertPath(""));
  EXPECT_EQ(http->GetCertPath(), defaultCert);

  // The default follows the root: computed on each call, never stored.
  nivextest::TempDir other;
  CSingleton<vek::CNivexPathInfo>::m_pInstance->SetNivexRootPath(other.Path());
  EXPECT_EQ(http->GetCertPath(), other.Path() + "/globalcfg/nivex.crt");

  EXPECT_TRUE(http->SetCertPath("/etc/agent/server.crt"));
  EXPECT_EQ(http->GetCertPath(), "/etc/agent/server.crt");
  EXPECT_FALSE(http->SetCertPath(""));
  EXPECT_EQ(http->GetCertPath(), "/etc/agent/server.crt");
}

TEST_F(HttpWorkTest, CleanHttpCacheForgetsOnlyTheRememberedServers) {
  IHttpInterface* http = GetHttpInstance();
  CHttpWorkTestPeer(m_pWork).SetCachedGetDomain("get.example.test");
  CHttpWorkTestPeer(m_pWork).SetCachedPostDomain("post.example.test");
  ASSERT_TRUE(http->SetCertPath("/etc/agent/server.crt"));
  EXPECT_EQ(http->GetCachedGetDomain(), "get.example.test");
  EXPECT_EQ(http->GetCachedPostDomain(), "post.example.test");

  const std::string certFile = m_root.Write("globalcfg/nivex.crt", "certificate");
  http->CleanHttpCache();
  EXPECT_EQ(http->GetCachedGetDomain(), "");
  EXPECT_EQ(http->GetCachedPostDomain(), "");
  EXPECT_EQ(http->GetCertPath(), "/etc/agent/server.crt");
  EXPECT_EQ(nivextest::TempDir::Read(certFile), "certificate");
}

TEST_F(HttpWorkTest, StageHelpersReachOnlyALinkedRecord) {
  struct Seen {
    int calls = 0;
    std::string domain;
    HttpRequestInfo* request = nullptr;
  } seen;
  HttpRequestInfo request("http://h/p", 1000, true, true, false, "");
  std::string domain = "srv.example.test";

  // No stage record: nothing happens.
  CHttpWorkTestPeer(m_pWork).SetHttpRequestStage(request, HTTP_REQUEST_STAGE_REDIRECT);
  CHttpWorkTestPeer(m_pWork).HttpRequestStageCallback(request, domain);

  HttpRequestStageInfo stage;
  stage.eStage = HTTP_REQUEST_STAGE_SRV_DOMAIN;
  stage.pContext = reinterpret_cast<uintptr_t>(&seen);
  request.pStageInfo = &stage;
  // A stage record without a callback takes the stage and is not called.
  CHttpWorkTestPeer(m_pWork).SetHttpRequestStage(request, HTTP_REQUEST_STAGE_CACHE_PROXY);
  EXPECT_EQ(stage.eStage, HTTP_REQUEST_STAGE_CACHE_PROXY);
  CHttpWorkTestPeer(m_pWork).HttpRequestStageCallback(request, domain);
  EXPECT_EQ(seen.calls, 0);

  stage.pfnStageCallback = [](uintptr_t context, std::string& failed, HttpRequestInfo& req) {
    Seen* s = reinterpret_cast<Seen*>(context);
    ++s->calls;
    s->domain = failed;
    s->request = &req;
  };
  CHttpWorkTestPeer(m_pWork).HttpRequestStageCallback(request, domain);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.domain, "srv.example.test");
  EXPECT_EQ(seen.request, &request);
  EXPECT_EQ(stage.pContext, reinterpret_cast<uintptr_t>(&seen));
}

// The refusals of the request path's own steps, which no operation of the interface reaches
// with a well-formed record: each fails with its line, at level 3, before any request.
TEST_F(HttpWorkTest, StepRefusalsLogTheirLines) {
  CHttpWorkTestPeer peer(m_pWork);
  const std::string missing = m_root.File("no-such-file");
  const struct {
    const char* line;
    std::function<bool()> fnStep;
  } cases[] = {
      {"httpRequestCallback is empty",
       [&] {
         HttpRequestInfo request("http://127.0.0.1:1/x", 2000, false, false, false, "");
         request.httpRequestCallback = nullptr;
         return peer.DoHttpRequest("", request);
       }},
      {"check fila md5 fail, file path is empty",
       [&] {
         HttpRequestInfo request("http://127.0.0.1:1/x", 2000, false, false, true, "");
         return peer.CheckMd5(request, "0123456789abcdef0123456789abcdef", true);
       }},
      {"verify md5 fail, get md5 fail",
       [&] {
         HttpRequestInfo request("http://127.0.0.1:1/x", 2000, false, false, true, missing);
         return peer.CheckMd5(request, "0123456789abcdef0123456789abcdef", true);
       }},
      {"cache proxy http request callback is null",
       [&] {
         HttpRequestInfo request("http://127.0.0.1:1/x", 2000, false, false, false, "");
         request.httpRequestCallback = nullptr;
         return peer.HttpRequestForCacheProxy(request, "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    nivextest::LogCapture log;
    EXPECT_FALSE(c.fnStep());
    EXPECT_TRUE(log.Has(vek::VEK_LOG_WARN, c.line));
    for (const vek::LogRecord& r : log.Records()) {
      if (r.strText == c.line) {
        EXPECT_EQ(r.strSource, "HttpWork");
      }
    }
  }
}

TEST_F(HttpWorkTest, UuidIsCachedOnceKnown) {
  EXPECT_EQ(CHttpWorkTestPeer(m_pWork).GetUuid(), "");  // no identity yet: nothing cached
  ASSERT_TRUE(vek::CNivexInfo::WriteNivexUuid("host-uuid-1"));
  EXPECT_EQ(CHttpWorkTestPeer(m_pWork).GetUuid(), "host-uuid-1");

  // Known once, kept for the object's life: the file is not read again.
  ASSERT_EQ(std::remove(CfgPath("ui_ud").c_str()), 0);
  nivextest::LogCapture log;
  EXPECT_EQ(CHttpWorkTestPeer(m_pWork).GetUuid(), "host-uuid-1");
  EXPECT_FALSE(log.Has(vek::VEK_LOG_WARN, "uuid file is not exists"));
}

// Whether a domaincfg.ini check is pending shows in CheckAndUpdateDomaincfg: a pending check
// reloads a changed file and forgets the remembered server; no pending check leaves both alone.
class DomaincfgCheckTest : public HttpWorkTest {
 protected:
  void SetUp() override {
    m_root.Write("globalcfg/domaincfg.ini", "https_enable=false\n");
    SetModifiedTime(1000000000);
    HttpWorkTest::SetUp();
  }

  void SetModifiedTime(time_t seconds) {
    const std::string path = CfgPath("domaincfg.ini");
    struct utimbuf times = {seconds, seconds};
    ASSERT_EQ(utime(path.c_str(), &times), 0);
  }

  // Changes the file's time, runs the check and tells whether the file was loaded again.
  bool ChangedFileIsReloaded() {
    m_nTime += 10;
    SetModifiedTime(m_nTime);
    CHttpWorkTestPeer(m_pWork).SetCachedGetDomain("remembered.example.test");
    CHttpWorkTestPeer(m_pWork).CheckAndUpdateDomaincfg();
    return m_pWork->GetCachedGetDomain().empty();
  }

  time_t m_nTime = 1000000000;
};

TEST_F(DomaincfgCheckTest, GetUuidReArmsTheCheckWhileTheHostHasNoIdentity) {
  // A new object has a check pending; the reload clears it.
  EXPECT_TRUE(ChangedFileIsReloaded());
  EXPECT_FALSE(ChangedFileIsReloaded());

  // Asking for an identity that is not there re-arms it.
  EXPECT_EQ(CHttpWorkTestPeer(m_pWork).GetUuid(), "");
  EXPECT_TRUE(ChangedFileIsReloaded());

  // Not when the caller switched the check off.
  m_pWork->DisableCheckDomaincfg();
  EXPECT_EQ(CHttpWorkTestPeer(m_pWork).GetUuid(), "");
  EXPECT_FALSE(ChangedFileIsReloaded());
  m_pWork->EnableCheckDomaincfg();
  EXPECT_TRUE(ChangedFileIsReloaded());

  // Nor once the identity is known and cached.
  ASSERT_TRUE(vek::CNivexInfo::WriteNivexUuid("host-uuid-2"));
  EXPECT_EQ(CHttpWorkTestPeer(m_pWork).GetUuid(),
            "host-uuid-2");  // this call still had to ask, and re-armed
  EXPECT_TRUE(ChangedFileIsReloaded());
  EXPECT_EQ(CHttpWorkTestPeer(m_pWork).GetUuid(), "host-uuid-2");
  EXPECT_FALSE(ChangedFileIsReloaded());
}

TEST(HttpInstance, TwoGetsAndOneRemoveDestroyIt) {
  vek::UninitNivexCommon();
  ASSERT_EQ(Work::m_pInstance, nullptr);
  ASSERT_EQ(Engine::m_pInstance, nullptr);

  IHttpInterface* first = GetHttpInstance();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetHttpInstance(), first);
  EXPECT_EQ(first, static_cast<IHttpInterface*>(Work::m_pInstance));
  EXPECT_EQ(Work::m_nRef, 1);
  ASSERT_NE(Engine::m_pInstance, nullptr);
  EXPECT_EQ(Engine::m_nRef, 1);

  first->SetCertPath("/etc/agent/server.crt");
  CHttpWorkTestPeer(Work::m_pInstance).SetCachedGetDomain("get.example.test");
  CHttpWorkTestPeer(Work::m_pInstance).SetCachedPostDomain("post.example.test");
  first->DisableCheckDomaincfg();

  RemoveHttpInstance();
  EXPECT_EQ(Work::m_pInstance, nullptr);
  EXPECT_EQ(Work::m_nRef, 0);
  EXPECT_EQ(Engine::m_pInstance, nullptr);  // the engine went with its last holder
  EXPECT_EQ(Engine::m_nRef, 0);

  // The next one starts afresh.
  IHttpInterface* second = GetHttpInstance();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(Work::m_nRef, 1);
  EXPECT_EQ(Engine::m_nRef, 1);
  EXPECT_EQ(second->GetCachedGetDomain(), "");
  EXPECT_EQ(second->GetCachedPostDomain(), "");
  EXPECT_EQ(second->GetFailCount(), 0u);
  EXPECT_NE(second->GetCertPath(), "/etc/agent/server.crt");
  RemoveHttpInstance();
  EXPECT_EQ(Work::m_pInstance, nullptr);

  // Without an object, a release does nothing.
  RemoveHttpInstance();
  EXPECT_EQ(Work::m_pInstance, nullptr);
  EXPECT_EQ(Work::m_nRef, 0);
}

TEST(HttpInstance, ObjectWithoutHolderIsDeletedByTheFirstRelease) {
  vek::UninitNivexCommon();
  CHttpWork* unheld = new CHttpWork();  // its base part makes it the instance, with no holder
  ASSERT_EQ(Work::m_pInstance, unheld);
  EXPECT_EQ(Work::m_nRef, 0);
  RemoveHttpInstance();
  EXPECT_EQ(Work::m_pInstance, nullptr);
  EXPECT_EQ(Engine::m_pInstance, nullptr);
}

TEST(HttpInstance, EngineCountFollowsTheHttpWorkObjects) {
  vek::UninitNivexCommon();
  {
    auto a = std::make_unique<CHttpWork>();
    vek::CHttpUtil* engine = Engine::m_pInstance;
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(Engine::m_nRef, 1);
    auto b = std::make_unique<CHttpWork>();
    EXPECT_EQ(Engine::m_pInstance, engine);
    EXPECT_EQ(Engine::m_nRef, 2);
    b.reset();
    EXPECT_EQ(Engine::m_pInstance, engine);
    EXPECT_EQ(Engine::m_nRef, 1);
    a.reset();
    EXPECT_EQ(Engine::m_pInstance, nullptr);
    EXPECT_EQ(Engine::m_nRef, 0);
  }
  // Constructing made each object the (unheld) instance in turn; forget the deleted one.
  Work::m_pInstance = nullptr;
  Work::m_nRef = 0;

  // An engine that another holder created is shared and outlives this holder.
  Engine::m_pInstance = new vek::CHttpUtil();
  Engine::m_nRef = 1;
  vek::CHttpUtil* foreign = Engine::m_pInstance;
  ASSERT_NE(GetHttpInstance(), nullptr);
  EXPECT_EQ(Engine::m_pInstance, foreign);
  EXPECT_EQ(Engine::m_nRef, 2);
  RemoveHttpInstance();
  EXPECT_EQ(Engine::m_pInstance, foreign);
  EXPECT_EQ(Engine::m_nRef, 1);
  nivex::SingletonRelease<vek::CHttpUtil>();
  EXPECT_EQ(Engine::m_pInstance, nullptr);
}

TEST_F(HttpWorkTest, GetFailCountReturnsAndResets) {
  nivextest::CRefusedPort refused;
  const std::string domain = "127.0.0.1:" + std::to_string(refused.Port());
  CGlobalDomainConfig* config = CGlobalDomainConfig::GetInstance();
  // The only server domain refuses connections; the placeholder defaults are replaced by it.
  ASSERT_TRUE(config->SetDefaultSrvDomain({domain}, {domain}));
  ASSERT_TRUE(config->SetHttpSrvDomain({domain}, SET_DOMAIN_REPLACE));
  config->SetEnableHttps(false);
  IHttpInterface* http = GetHttpInstance();
  http->DisableCheckDomaincfg();

  std::string out;
  EXPECT_FALSE(http->DownLoadBuffer("http://" + domain + "/a", out, 2000, false, true, false));
  EXPECT_FALSE(http->DownLoadBuffer("http://" + domain + "/b", out, 2000, false, true, false));
  EXPECT_EQ(http->GetFailCount(), 2u);
  EXPECT_EQ(http->GetFailCount(), 0u);
}

TEST_F(HttpWorkTest, ReusedRecordKeepsItsIdentityHeaderAndIsVerifiedAgain) {
  nivextest::CHttpTestServer server;
  ASSERT_TRUE(server.IsRunning());
  server.AddFileWithMd5("/pkg/a.bin", "payload");
  const std::string domain = "127.0.0.1:" + std::to_string(server.Port());
  CGlobalDomainConfig* config = CGlobalDomainConfig::GetInstance();
  ASSERT_TRUE(config->SetDefaultSrvDomain({domain}, {domain}));
  ASSERT_TRUE(config->SetHttpSrvDomain({domain}, SET_DOMAIN_REPLACE));
  config->SetEnableHttps(false);
  ASSERT_TRUE(vek::CNivexInfo::WriteNivexUuid("host-uuid-3"));
  IHttpInterface* http = GetHttpInstance();
  http->DisableCheckDomaincfg();

  HttpRequestInfo request(server.Url("/pkg/a.bin"), 5000, true, false, true, "");
  ASSERT_TRUE(http->DownLoadBuffer(request));
  EXPECT_TRUE(request.bUuidHeaderAdded);
  EXPECT_TRUE(request.bMd5Verified);
  EXPECT_EQ(server.RequestCount("/pkg/a.bin.md5"), 1u);

  // A second operation on the same record: the header is not added again, and the new call's
  // content is verified again (what a call verifies is what its caller asks at that call).
  request.strFilePath = m_root.File("out/a.bin");
  ASSERT_TRUE(http->DownLoadFileWithErrCode(request));
  EXPECT_EQ(nivextest::TempDir::Read(request.strFilePath), "payload");
  EXPECT_EQ(
      std::count(request.vecHeaders.begin(), request.vecHeaders.end(), "x-nivex-uuid: host-uuid-3"),
      1);
  const auto got = server.RequestsTo("/pkg/a.bin");
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) {
    EXPECT_EQ(r.HeaderCount("x-nivex-uuid"), 1u);
    EXPECT_EQ(r.Header("x-nivex-uuid"), "host-uuid-3");
  }
  EXPECT_EQ(server.RequestCount("/pkg/a.bin.md5"), 2u);
  EXPECT_TRUE(request.bMd5Verified);
}

}  // namespace
