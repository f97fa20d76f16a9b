// The record check: a record with another scheme, no host, or absurd limits, ports or header
// lines is refused before anything is sent or created, by every operation.
#include <cerrno>
#include <string>

#include "EngineFixture.h"
#include "vek/ToolUtil.h"

using namespace enginetest;

TEST_F(EngineTest, RefusesBadInputBeforeSending) {
  const std::string url = m_server.Url("/x");
  struct Case {
    const char* name;
    std::string strUrl;
    int nCurl;
    int nErrno;
    void (*adjust)(vek::HttpUtilInfo&);
  } cases[] = {
      // Not http or https.
      {"file", "file:///etc/hostname", 1, EPROTONOSUPPORT, nullptr},
      {"ftp", "ftp://127.0.0.1:" + std::to_string(m_server.Port()) + "/x", 1, EPROTONOSUPPORT,
       nullptr},
      {"gopher", "gopher://127.0.0.1:" + std::to_string(m_server.Port()) + "/x", 1, EPROTONOSUPPORT,
       nullptr},
      {"dict", "dict://127.0.0.1:" + std::to_string(m_server.Port()) + "/x", 1, EPROTONOSUPPORT,
       nullptr},
      {"no scheme", "127.0.0.1:" + std::to_string(m_server.Port()) + "/x", 1, EPROTONOSUPPORT,
       nullptr},
      // No URL, no host.
      {"empty", "", 3, EINVAL, nullptr},
      {"no host", "http:///x", 3, EINVAL, nullptr},
      {"only scheme", "https://", 3, EINVAL, nullptr},
      {"only credentials", "http://user:pw@/x", 3, EINVAL, nullptr},
      {"only port", "http://:8080/x", 3, EINVAL, nullptr},
      // Absurd limits and values.
      {"timeout 0", url, 43, EINVAL, [](vek::HttpUtilInfo& i) { i.nTimeout = 0; }},
      {"connect timeout 0", url, 43, EINVAL, [](vek::HttpUtilInfo& i) { i.nConnectTimeout = 0; }},
      {"timeout 25 h", url, 43, EINVAL,
       [](vek::HttpUtilInfo& i) { i.nTimeout = 25u * 3600u * 1000u; }},
      {"port 65536", url, 43, EINVAL, [](vek::HttpUtilInfo& i) { i.nPort = 65536; }},
      {"header with line break", url, 43, EINVAL,
       [](vek::HttpUtilInfo& i) { i.vecHeaders = {"X-A: 1\r\nX-Injected: 2"}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vek::HttpUtilInfo info = Info(c.strUrl);
    if (c.adjust) c.adjust(info);
    info.strPostData = "body";
    EXPECT_FALSE(m_engine.Get(info));
    EXPECT_EQ(info.nHttpCode, 0);
    EXPECT_EQ(info.nCurlCode, c.nCurl);
    EXPECT_EQ(vek::CToolUtil::GetLastErrorCode(), c.nErrno);
    EXPECT_FALSE(m_engine.Post(info));
    info.strFilePath = m_dir.File("target");
    EXPECT_FALSE(m_engine.HttpGetToFile(info));
    EXPECT_FALSE(m_engine.HttpRangeGetToFile(info));
    EXPECT_FALSE(m_engine.HttpResumableGetToFile(info));
    EXPECT_FALSE(m_engine.HttpMaxSpeedGetToFile(info));
  }
  EXPECT_EQ(m_server.RequestCount(), 0u);
  EXPECT_TRUE(DirEntries().empty());
}
