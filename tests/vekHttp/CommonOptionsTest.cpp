// How the engine reaches a server: the SOCKS5 proxy, the port override, time limits and the stall
// abort, connection reuse and many threads on one engine. TLS verification is tested with the
// other TLS rules, in tests/security/TlsTest.cpp.
#include <cerrno>
#include <thread>

#include "EngineFixture.h"
#include "rig/SocksProxy.h"
#include "rig/TestPki.h"
#include "vek/ToolUtil.h"

using namespace enginetest;
using nivextest::Behaviour;
using nivextest::CHttpTestServer;
using nivextest::CRefusedPort;
using nivextest::CSocksProxy;
using nivextest::CTestPki;
using nivextest::ServerOptions;

TEST_F(EngineTest, GoesThroughTheSocksProxy) {
  m_server.AddFile("/p", "via proxy");
  CSocksProxy proxy;
  ASSERT_TRUE(proxy.IsRunning()) << proxy.Log();
  vek::HttpUtilInfo info = Info(m_server.Url("/p"));
  info.strProxy = proxy.ProxyUrl();
  ASSERT_TRUE(m_engine.Get(info));
  EXPECT_EQ(info.strResponse, "via proxy");
  EXPECT_TRUE(proxy.SawConnectTo("127.0.0.1:" + std::to_string(m_server.Port()))) << proxy.Log();

  // HTTPS through the proxy, verified end to end.
  ServerOptions tls;
  tls.bTls = true;
  CHttpTestServer secure(tls);
  ASSERT_TRUE(secure.IsRunning());
  secure.AddFile("/s", "tunnelled");
  vek::HttpUtilInfo secureInfo = Info(secure.Url("/s"));
  secureInfo.strProxy = proxy.ProxyUrl();
  secureInfo.strCertPath = CTestPki::Shared().CaFile();
  ASSERT_TRUE(m_engine.Get(secureInfo));
  EXPECT_EQ(secureInfo.strResponse, "tunnelled");
  EXPECT_TRUE(proxy.SawConnectTo("127.0.0.1:" + std::to_string(secure.Port())));

  // Without the proxy the same record fails: the engine does not go around it.
  proxy.Stop();
  info.strResponse.clear();
  EXPECT_FALSE(m_engine.Get(info));
  EXPECT_EQ(info.nHttpCode, 0);
  EXPECT_EQ(m_server.RequestCount("/p"), 1u);
}

TEST_F(EngineTest, PortOverridesTheUrlsPort) {
  m_server.AddFile("/x", "right port");
  CRefusedPort refused;
  const std::string refusedUrl = "http://127.0.0.1:" + std::to_string(refused.Port()) + "/x";
  struct Case {
    std::string strUrl;
    int nPort;
    bool bOk;
  } cases[] = {
      {refusedUrl, m_server.Port(), true},
      {m_server.Url("/x"), -1, true},
      {m_server.Url("/x"), refused.Port(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.strUrl + " port " + std::to_string(c.nPort));
    vek::HttpUtilInfo info = Info(c.strUrl);
    info.nPort = c.nPort;
    EXPECT_EQ(m_engine.Get(info), c.bOk);
    EXPECT_EQ(info.strResponse, c.bOk ? "right port" : "");
  }
}

TEST_F(EngineTest, TimeLimitEndsAStalledServerNearTheLimit) {
  m_server.AddFile("/slow", Pattern(100000));
  struct Case {
    const char* name;
    int64_t nStallAtByte;
  } cases[] = {
      {"no answer at all", -1},
      {"stalls mid-body", 30000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Behaviour stall;
    stall.nStallMs = 20000;
    stall.nStallAtByte = c.nStallAtByte;
    m_server.SetBehaviour("/slow", stall);
    vek::HttpUtilInfo info = Info(m_server.Url("/slow"), m_dir.File("slow.bin"));
    info.nTimeout = 600;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(m_engine.HttpGetToFile(info));
    double took = SecondsSince(start);
    EXPECT_EQ(info.nCurlCode, 28);  // CURLE_OPERATION_TIMEDOUT
    EXPECT_EQ(vek::CToolUtil::GetLastErrorCode(), ETIMEDOUT);
    EXPECT_GT(took, 0.55);
    EXPECT_LT(took, 3.0);
    EXPECT_TRUE(DirEntries().empty());
  }
}

TEST_F(EngineTest, ConnectTimeLimitEndsAnUnansweredConnect) {
  nivextest::CHangingPort hanging;
  ASSERT_GT(hanging.Port(), 0);
  vek::HttpUtilInfo info = Info(hanging.Url("/x"));
  info.nConnectTimeout = 400;
  info.nTimeout = 10000;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(m_engine.Get(info));
  double took = SecondsSince(start);
  EXPECT_EQ(info.nHttpCode, 0);
  EXPECT_EQ(info.nCurlCode, 28);  // CURLE_OPERATION_TIMEDOUT
  EXPECT_EQ(vek::CToolUtil::GetLastErrorCode(), ETIMEDOUT);
  EXPECT_GT(took, 0.35);
  EXPECT_LT(took, 3.0);
}

TEST_F(EngineTest, StallLimitAbortsLongBeforeTheTimeLimit) {
  ASSERT_EQ(vek::CHttpUtil::GetStallLimitSeconds(), vek::CHttpUtil::kDefaultStallLimitSeconds);
  EXPECT_FALSE(vek::CHttpUtil::SetStallLimitSeconds(0));
  EXPECT_FALSE(vek::CHttpUtil::SetStallLimitSeconds(3601));
  ASSERT_TRUE(vek::CHttpUtil::SetStallLimitSeconds(1));
  m_server.AddFile("/stall", Pattern(100000));
  Behaviour stall;
  stall.nStallMs = 20000;
  stall.nStallAtByte = 1000;
  m_server.SetBehaviour("/stall", stall);
  vek::HttpUtilInfo info = Info(m_server.Url("/stall"));
  info.nTimeout = 15000;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(m_engine.Get(info));
  double took = SecondsSince(start);
  vek::CHttpUtil::SetStallLimitSeconds(vek::CHttpUtil::kDefaultStallLimitSeconds);
  EXPECT_EQ(info.nCurlCode, 42);  // CURLE_ABORTED_BY_CALLBACK
  EXPECT_EQ(info.nHttpCode, 200);
  EXPECT_EQ(vek::CToolUtil::GetLastErrorCode(), ETIMEDOUT);
  // The watch looks at least once a second, so it strikes between 1 and about 2 s.
  EXPECT_GT(took, 0.9);
  EXPECT_LT(took, 4.0);
}

TEST_F(EngineTest, ReusesConnectionsAcrossCalls) {
  m_server.AddFile("/small", "1k");
  for (int i = 0; i < 20; ++i) {
    vek::HttpUtilInfo info = Info(m_server.Url("/small"));
    ASSERT_TRUE(m_engine.Get(info));
  }
  EXPECT_EQ(m_server.RequestCount(), 20u);
  EXPECT_EQ(m_server.ConnectionCount(), 1u);

  ServerOptions tls;
  tls.bTls = true;
  CHttpTestServer secure(tls);
  ASSERT_TRUE(secure.IsRunning());
  secure.AddFile("/small", "1k");
  for (int i = 0; i < 10; ++i) {
    vek::HttpUtilInfo info = Info(secure.Url("/small"));
    info.strCertPath = CTestPki::Shared().CaFile();
    ASSERT_TRUE(m_engine.Get(info));
  }
  EXPECT_EQ(secure.ConnectionCount(), 1u);
}

// A server that went dark while its connection was idle would cost twice the connect limit on
// that connection; one idle for more than 5 s is replaced by a fresh one, which fails within it.
TEST_F(EngineTest, ConnectionIdleForMoreThanFiveSecondsIsNotUsedAgain) {
  ServerOptions patient;
  patient.nKeepAliveSec = 60;  // the server would keep it: the engine decides
  CHttpTestServer server(patient);
  ASSERT_TRUE(server.IsRunning());
  server.AddFile("/small", "1k");
  for (int pauseMs : {0, 3000, 6500}) {
    if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    vek::HttpUtilInfo info = Info(server.Url("/small"));
    ASSERT_TRUE(m_engine.Get(info)) << "after a pause of " << pauseMs << " ms";
  }
  // The first two share a connection; the third, after 6.5 s, has one of its own.
  const std::vector<nivextest::RecordedRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].nRemotePort, requests[1].nRemotePort);
  EXPECT_NE(requests[1].nRemotePort, requests[2].nRemotePort);
  EXPECT_EQ(server.ConnectionCount(), 2u);
}

TEST_F(EngineTest, ManyThreadsShareOneEngine) {
  const int kThreads = 8, kCalls = 25;
  for (int t = 0; t < kThreads; ++t) {
    m_server.AddFile("/t" + std::to_string(t), Pattern(5000 + t, t));
  }
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string path = "/t" + std::to_string(t);
      for (int i = 0; i < kCalls; ++i) {
        vek::HttpUtilInfo info = Info(m_server.Url(path));
        if (m_engine.Get(info) && info.strResponse == Pattern(5000 + t, t)) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kCalls);
  // Pooled handles keep their connections: far fewer connections than calls.
  EXPECT_LE(m_server.ConnectionCount(), static_cast<size_t>(2 * kThreads));
}

TEST_F(EngineTest, OneCallsSettingsDoNotCarryOverToTheNext) {
  // The engine keeps its handles between calls; what one record set must not reach the next.
  ServerOptions tls;
  tls.bTls = true;
  CHttpTestServer secure(tls);
  ASSERT_TRUE(secure.IsRunning());
  secure.AddFile("/s", "secret");
  m_server.AddFile("/p", "plain");
  CRefusedPort refused;
  const std::string refusedUrl = "http://127.0.0.1:" + std::to_string(refused.Port()) + "/p";
  CSocksProxy proxy;
  ASSERT_TRUE(proxy.IsRunning()) << proxy.Log();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    vek::HttpUtilInfo withCa = Info(secure.Url("/s"));
    withCa.strCertPath = CTestPki::Shared().CaFile();
    ASSERT_TRUE(m_engine.Get(withCa));
    vek::HttpUtilInfo withoutCa = Info(secure.Url("/s"));
    EXPECT_FALSE(m_engine.Get(withoutCa));  // the system store does not know the test CA

    vek::HttpUtilInfo withPort = Info(refusedUrl);
    withPort.nPort = m_server.Port();
    ASSERT_TRUE(m_engine.Get(withPort));
    vek::HttpUtilInfo withoutPort = Info(refusedUrl);
    EXPECT_FALSE(m_engine.Get(withoutPort));

    vek::HttpUtilInfo withProxy = Info(m_server.Url("/p"));
    withProxy.strProxy = proxy.ProxyUrl();
    ASSERT_TRUE(m_engine.Get(withProxy));
    const size_t tunnelled = proxy.ConnectCount();
    vek::HttpUtilInfo direct = Info(m_server.Url("/p"));
    ASSERT_TRUE(m_engine.Get(direct));
    EXPECT_EQ(proxy.ConnectCount(), tunnelled);

    vek::HttpUtilInfo withHeader = Info(m_server.Url("/p"));
    withHeader.vecHeaders = {"X-Once: 1"};
    ASSERT_TRUE(m_engine.Get(withHeader));
    vek::HttpUtilInfo plain = Info(m_server.Url("/p"));
    m_server.ClearRequests();
    ASSERT_TRUE(m_engine.Get(plain));
    ASSERT_EQ(m_server.RequestCount(), 1u);
    EXPECT_FALSE(m_server.Requests()[0].HasHeader("X-Once"));

    // A POST and a range leave nothing behind for the GET that follows.
    vek::HttpUtilInfo post = Info(m_server.Url("/p"));
    post.strPostData = "body";
    EXPECT_FALSE(m_engine.Post(post));  // no POST handler: 404
    vek::HttpUtilInfo range = Info(m_server.Url("/p"), m_dir.File("p.bin"));
    ASSERT_TRUE(m_engine.HttpResumableGetToFile(range));
    m_server.ClearRequests();
    ASSERT_TRUE(m_engine.Get(plain));
    auto got = m_server.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].strMethod, "GET");
    EXPECT_FALSE(got[0].HasHeader("Range"));
    std::filesystem::remove(m_dir.File("p.bin"));
  }
}
