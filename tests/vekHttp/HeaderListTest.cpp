// The header lines of a request, sent as the record writes them, and the proxies of the
// environment, which the engine never takes.
#include <cstdlib>
#include <string>

#include "EngineFixture.h"

using namespace enginetest;
using nivextest::CRefusedPort;
using nivextest::RecordedRequest;

TEST_F(EngineTest, SendsHeaderLinesAsWrittenAndIgnoresEnvironmentProxies) {
  m_server.AddFile("/h", "ok");
  // A proxy in the environment must not be used when the record names none.
  CRefusedPort deadProxy;
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(deadProxy.Port());
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"})
    setenv(name, proxyUrl.c_str(), 1);
  vek::HttpUtilInfo info = Info(m_server.Url("/h?q=1"));
  info.vecHeaders = {"x-nivex-uuid: 0A1B2C3D-4E5F", "X-Two: a, b", "Accept: text/plain"};
  bool ok = m_engine.Get(info);
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"}) unsetenv(name);
  ASSERT_TRUE(ok);
  auto got = m_server.RequestsTo("/h");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].strMethod, "GET");
  EXPECT_EQ(got[0].strQuery, "q=1");
  EXPECT_EQ(got[0].Header("x-nivex-uuid"), "0A1B2C3D-4E5F");
  EXPECT_EQ(got[0].Header("X-Two"), "a, b");
  EXPECT_EQ(got[0].Header("Accept"), "text/plain");
  EXPECT_EQ(got[0].HeaderCount("Accept"), 1u);
  EXPECT_FALSE(got[0].HasHeader("Range"));
}
