// The redirect rule: up to five redirects are followed, to another server too, and never to
// another scheme than http and https.
#include <string>

#include "EngineFixture.h"

using namespace enginetest;
using nivextest::CHttpTestServer;

TEST_F(EngineTest, FollowsUpToFiveRedirectsOverHttpOnly) {
  m_server.AddFile("/end", "arrived");
  for (int i = 1; i <= 6; ++i) {
    m_server.AddRedirect("/r" + std::to_string(i), i == 1 ? "/end" : "/r" + std::to_string(i - 1));
  }
  nivextest::CHttpTestServer other;
  ASSERT_TRUE(other.IsRunning());
  other.AddFile("/there", "other server");
  m_server.AddRedirect("/away", other.Url("/there"), 307);
  m_server.AddRedirect("/tofile", "file:///etc/hostname");
  m_server.AddRedirect("/toftp", "ftp://127.0.0.1:21/x");

  struct Case {
    const char* path;
    bool bOk;
    int nHttp;
    int nCurl;
    const char* body;
  } cases[] = {
      {"/r1", true, 200, 0, "arrived"},
      {"/r5", true, 200, 0, "arrived"},
      {"/r6", false, 302, 47, ""},  // CURLE_TOO_MANY_REDIRECTS
      {"/away", true, 200, 0, "other server"},
      // Another scheme is refused on a redirect as well (CURLE_UNSUPPORTED_PROTOCOL).
      {"/tofile", false, 302, 1, ""},
      {"/toftp", false, 302, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    vek::HttpUtilInfo info = Info(m_server.Url(c.path));
    EXPECT_EQ(m_engine.Get(info), c.bOk);
    EXPECT_EQ(info.nHttpCode, c.nHttp);
    EXPECT_EQ(info.nCurlCode, c.nCurl);
    EXPECT_EQ(info.strResponse, c.body);
  }
}
