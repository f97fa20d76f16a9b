// The URL reader of the request path: where a URL's host and path are (ParseUrl), the scheme read
// in any letter case by the failover, and credentials in URLs, which no log line shows.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FailoverTestSupport.h"

namespace nivextest {
namespace {

TEST(ParseUrl, SplitsHostAndPath) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;  // "H0" / "P0": the out-string kept its value
    const char* path;
  };
  const std::vector<Case> cases = {
      // Recognised schemes.
      {"http://h:8080/a/b?x=1", true, "h:8080", "a/b?x=1"},
      {"https://h/p", true, "h", "p"},
      {"https://[::1]:443/p", true, "[::1]:443", "p"},
      {"http://user@h/p", true, "user@h", "p"},
      {"http://h/a?u=http://x/y", true, "h", "a?u=http://x/y"},
      {"https://h//x", true, "h", "/x"},
      // No path, or a slash as the last character: the path is left alone.
      {"https://h", true, "h", "P0"},
      {"http://h/", true, "h", "P0"},
      {"http://", true, "", "P0"},
      // The first slash after the host may come after a query.
      {"http://h?q=/x", true, "h?q=", "x"},
      // No recognised scheme: read from the first character.
      {"h/dir/file", true, "h", "dir/file"},
      {"ftp://h/x", true, "ftp:", "/h/x"},
      // The scheme is read in any letter case.
      {"HTTP://h/x", true, "h", "x"},
      {"HtTpS://h:8/x", true, "h:8", "x"},
      {"http:/h/x", true, "http:", "h/x"},
      {"/abs/path", true, "", "abs/path"},
      // Empty: nothing is touched.
      {"", false, "H0", "P0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string host = "H0";
    std::string path = "P0";
    EXPECT_EQ(ParseUrl(c.url, host, path), c.ok);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(path, c.path);
  }
}

// The scheme is read in any letter case: the failover replaces the host of "HTTP://host/x".
TEST_F(PipelineTest, UpperCaseSchemeFailsOverLikeAnyOther) {
  CHttpTestServer server;
  server.AddFileWithMd5("/x", "content");
  SetServers({Domain(server)});
  for (const char* scheme : {"HTTP://", "Http://"}) {
    SCOPED_TRACE(scheme);
    std::string out;
    ASSERT_TRUE(m_pWork->DownLoadBuffer(std::string(scheme) + "caller.invalid/x", out, 5000, true,
                                        true, true));
    EXPECT_EQ(out, "content");
  }
  EXPECT_EQ(Received(server), (StringList{"GET /x", "GET /x.md5", "GET /x", "GET /x.md5"}));
}

// A password in a URL never reaches a log line, whatever the layer that writes it.
TEST_F(PipelineTest, CredentialsInUrlsNeverReachTheLog) {
  CHttpTestServer server;
  CRefusedPort refused;
  server.AddFileWithMd5("/x", "content");
  SetServers({Domain(refused), Domain(server)});
  m_log.Clear();
  std::string out;
  ASSERT_TRUE(m_pWork->DownLoadBuffer("http://agent:S3cretPw@caller.invalid/x", out, 5000, true,
                                      true, true));
  HttpRequestInfo naked("http://agent:S3cretPw@127.0.0.1:1/x", 2000, false, false, true, "");
  EXPECT_FALSE(m_pWork->DownLoadBuffer(naked));
  ASSERT_FALSE(m_log.Records().empty());
  for (const vek::LogRecord& r : m_log.Records()) {
    EXPECT_EQ(r.strText.find("S3cretPw"), std::string::npos) << r.strText;
  }
}

}  // namespace
}  // namespace nivextest
