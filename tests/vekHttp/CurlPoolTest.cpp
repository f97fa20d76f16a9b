// The transfer slots of one engine: connections kept between calls, many threads on one engine,
// and a fresh handle for every call, so that nothing of one call's settings reaches the next.
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "EngineFixture.h"
#include "rig/SocksProxy.h"
#include "rig/TestPki.h"

using namespace enginetest;
using nivextest::CHttpTestServer;
using nivextest::CRefusedPort;
using nivextest::CSocksProxy;
using nivextest::CTestPki;
using nivextest::ServerOptions;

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
