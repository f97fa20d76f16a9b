// The options every hop sets: the SOCKS5 proxy, the port override, the time limits and the idle
// bound of kept connections. TLS verification is tested with the other TLS rules, in
// tests/security/TlsTest.cpp.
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
