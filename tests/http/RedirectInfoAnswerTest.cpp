// The redirect-info answer is outside input: every form of it, as the rig's server domain sends
// it, against what the query makes of it (ProxyResponseInfo) and the line it logs.
#include <string>
#include <vector>

#include "RoutesFixture.h"
#include "support/HttpWorkTestPeer.h"

namespace nivextest {
namespace {

class AnswerTest : public RoutesFixture {
 protected:
  // The query for url with the rig answering text; info starts with the defaults.
  bool Ask(const std::string& text, const std::string& url, CHttpWork::ProxyResponseInfo& info) {
    AnswerQuery(text);
    m_log.Clear();
    return CHttpWorkTestPeer(m_pWork).RequestProxyUrlInfo(Record(url), info);
  }
  // No line of the answer checks at level 3 (the failover's own lines may be there).
  bool NoAnswerLine() const {
    return !Logged(3, "parse redirect url fail") && !Logged(3, "request redirect info fail") &&
           !Logged(3, "refuse ");
  }
};

TEST_F(AnswerTest, AnswerForms) {
  struct Row {
    const char* name;
    std::string answer;
    bool bProxyHost;  // the SOCKS5 proxy host 127.0.0.1 is configured
    bool ok;
    const char* proxyUrl;
    int port;
    const char* redirectPath;  // path on the rig; "" for no redirect URL
    const char* md5;
    const char* line;  // level 3 line starting with this (%U: the download URL); "" for none
  };
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string huge = "{\"code\":1,\"pad\":\"" + std::string(2 * 1024 * 1024, 'a') + "\"}";
  const std::vector<Row> rows = {
      // Nothing usable.
      {"empty", "", true, false, "", -1, "", "", ""},
      {"not json", "not json", true, false, "", -1, "", "", "parse redirect url fail for not json"},
      {"cut short", "{\"code\":1", true, false, "", -1, "", "",
       "parse redirect url fail for {\"code\":1"},
      {"control characters are escaped in the line", "\x01\n", true, false, "", -1, "", "",
       "parse redirect url fail for \\x01\\n"},
      {"array", "[1,2]", true, false, "", -1, "", "", ""},
      {"string", "\"code\"", true, false, "", -1, "", "", ""},
      {"number", "1", true, false, "", -1, "", "", ""},
      // Depth and size.
      {"deeply nested", deep, true, false, "", -1, "", "", "parse redirect url fail for [[[["},
      {"deeply nested member", "{\"code\":1,\"x\":" + deep + "}", true, false, "", -1, "", "",
       "parse redirect url fail for {\"code\":1,\"x\":[[[["},
      {"nested within the limit", "{\"code\":1,\"x\":[[[[{\"y\":[]}]]]]}", true, true, "", -1, "",
       "", ""},
      // Stopped by the transfer at the reader's bound: no reader ever sees it.
      {"huge", huge, true, false, "", -1, "", "", ""},
      // "code".
      {"no code", "{}", true, false, "", -1, "", "", ""},
      {"code as string", "{\"code\":\"1\"}", true, false, "", -1, "", "", ""},
      {"code as bool", "{\"code\":true}", true, false, "", -1, "", "", ""},
      {"code as fraction", "{\"code\":1.5}", true, false, "", -1, "", "", ""},
      {"code as null", "{\"code\":null}", true, false, "", -1, "", "", ""},
      {"code beyond int", "{\"code\":4294967297}", true, false, "", -1, "", "", ""},
      {"code 0", "{\"code\":0,\"redirectPath\":\"b\"}", true, false, "", -1, "", "",
       "request redirect info fail for %U, code is 0"},
      {"code -7", "{\"code\":-7}", true, false, "", -1, "", "",
       "request redirect info fail for %U, code is -7"},
      {"only code", "{\"code\":1}", true, true, "", -1, "", "", ""},
      // Members.
      {"every member",
       "{\"code\":1,\"proxyPath\":\"c/f.bin\",\"proxyPort\":8080,"
       "\"redirectPath\":\"b/f.bin\",\"md5\":\"ABC\",\"other\":[1]}",
       true, true, "http://127.0.0.1/c/f.bin", 8080, "/b/f.bin", "ABC", ""},
      {"every member of another type",
       "{\"code\":1,\"proxyPath\":5,\"proxyPort\":\"8080\","
       "\"redirectPath\":[\"b\"],\"md5\":{\"a\":1}}",
       true, true, "", -1, "", "", ""},
      {"empty strings", "{\"code\":1,\"proxyPath\":\"\",\"redirectPath\":\"\",\"md5\":\"\"}", true,
       true, "", -1, "", "", ""},
      {"no proxy host configured",
       "{\"code\":1,\"proxyPath\":\"c/f.bin\",\"proxyPort\":81,"
       "\"redirectPath\":\"b/f.bin\"}",
       false, true, "", 81, "/b/f.bin", "", ""},
      {"md5 copied unchanged", "{\"code\":1,\"md5\":\" x\\u0001 \"}", true, true, "", -1, "",
       " x\x01 ", ""},
      // Ports.
      {"port 1", "{\"code\":1,\"proxyPort\":1}", true, true, "", 1, "", "", ""},
      {"port 65535", "{\"code\":1,\"proxyPort\":65535}", true, true, "", 65535, "", "", ""},
      {"port 0", "{\"code\":1,\"proxyPort\":0}", true, true, "", -1, "", "",
       "refuse proxyPort 0 of redirect info for %U"},
      {"port 65536", "{\"code\":1,\"proxyPort\":65536}", true, true, "", -1, "", "",
       "refuse proxyPort 65536 of redirect info for %U"},
      {"negative port", "{\"code\":1,\"proxyPort\":-80}", true, true, "", -1, "", "",
       "refuse proxyPort -80 of redirect info for %U"},
  };
  const std::string url = m_rig.Url("/a/f.bin");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CGlobalDomainConfig::GetInstance()->SetSock5ProxyHost(row.bProxyHost ? "127.0.0.1" : "");
    CHttpWork::ProxyResponseInfo info;
    EXPECT_EQ(Ask(row.answer, url, info), row.ok);
    EXPECT_EQ(info.strProxyUrl, row.proxyUrl);
    EXPECT_EQ(info.nProxyPort, row.port);
    EXPECT_EQ(info.strRedirectUrl, *row.redirectPath ? m_rig.Url(row.redirectPath) : "");
    EXPECT_EQ(info.strFileMd5, row.md5);
    std::string line = row.line;
    const size_t at = line.find("%U");
    if (at != std::string::npos) line.replace(at, 2, url);
    if (line.empty()) {
      EXPECT_TRUE(NoAnswerLine());
    } else {
      EXPECT_TRUE(Logged(3, line));
    }
  }
}

TEST_F(AnswerTest, HostilePaths) {
  struct Row {
    const char* name;
    const char* json;    // the path as a JSON string literal
    const char* raw;     // the path itself
    const char* logged;  // the path as the escaped log line shows it
    bool bAllowed;
  };
  const std::vector<Row> rows = {
      // Climbing out of the tree.
      {"dot dot", "\"../x\"", "../x", "../x", false},
      {"inner dot dot", "\"a/../x\"", "a/../x", "a/../x", false},
      {"dot", "\"./x\"", "./x", "./x", false},
      {"trailing dot", "\"a/.\"", "a/.", "a/.", false},
      // Anything that may read as an authority or a scheme.
      {"leading slash", "\"/x\"", "/x", "/x", false},
      {"double slash", "\"//evil/x\"", "//evil/x", "//evil/x", false},
      {"inner double slash", "\"a//b\"", "a//b", "a//b", false},
      {"url", "\"http://evil/x\"", "http://evil/x", "http://evil/x", false},
      {"backslashes", "\"\\\\\\\\evil\\\\x\"", "\\\\evil\\x", "\\\\evil\\x", false},
      {"fragment", "\"a#b\"", "a#b", "a#b", false},
      // Blanks and control characters.
      {"space", "\"a b\"", "a b", "a b", false},
      {"tab", "\"a\\tb\"", "a\tb", "a\\tb", false},
      {"newline", "\"a\\r\\nHost: evil\"", "a\r\nHost: evil", "a\\r\\nHost: evil", false},
      {"control", "\"a\\u0001b\"",
       "a\x01"
       "b",
       "a\\x01b", false},
      {"delete", "\"a\\u007fb\"",
       "a\x7f"
       "b",
       "a\\x7fb", false},
      // Plain path text behind "http://host/": allowed.
      {"at sign", "\"@evil/x\"", "@evil/x", "", true},
      {"scheme-like first segment", "\"http:evil\"", "http:evil", "", true},
      {"query", "\"b/f.bin?x=1&u=http://y/../z\"", "b/f.bin?x=1&u=http://y/../z", "", true},
      {"percent escapes", "\"b/%2e%2e/f.bin\"", "b/%2e%2e/f.bin", "", true},
  };
  const std::string url = m_rig.Url("/a/f.bin");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CHttpWork::ProxyResponseInfo info;
    const std::string answer = std::string("{\"code\":1,\"proxyPath\":") + row.json +
                               ",\"redirectPath\":" + row.json + "}";
    EXPECT_TRUE(Ask(answer, url, info));
    if (row.bAllowed) {
      EXPECT_EQ(info.strProxyUrl, std::string("http://127.0.0.1/") + row.raw);
      EXPECT_EQ(info.strRedirectUrl, m_rig.Origin() + "/" + row.raw);
      EXPECT_TRUE(NoAnswerLine());
    } else {
      EXPECT_EQ(info.strProxyUrl, "");
      EXPECT_EQ(info.strRedirectUrl, "");
      EXPECT_TRUE(m_log.Has(
          3, std::string("refuse proxyPath ") + row.logged + " of redirect info for " + url));
      EXPECT_TRUE(m_log.Has(
          3, std::string("refuse redirectPath ") + row.logged + " of redirect info for " + url));
    }
  }
}

TEST_F(AnswerTest, RedirectReplacesThePathPartOnly) {
  // A text replacement over the whole URL would also rewrite the host wherever the path text
  // occurs in it.
  struct Row {
    const char* name;
    std::string path;      // of the download URL, without its leading "/"
    const char* redirect;  // the answer's redirectPath
  };
  const std::string host = HostOf(m_rig.Port());
  const std::vector<Row> rows = {
      {"path is the host", host, "evil.example:80/x"},
      {"path occurs in the host", "1", "x"},
      {"path with a query", "a/f.bin?v=1", "b/f.bin?v=2"},
      {"same path", "a/f.bin", "a/f.bin"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CHttpWork::ProxyResponseInfo info;
    EXPECT_TRUE(Ask(std::string("{\"code\":1,\"redirectPath\":\"") + row.redirect + "\"}",
                    "http://" + host + "/" + row.path, info));
    EXPECT_EQ(info.strRedirectUrl, "http://" + host + "/" + row.redirect);
  }
}

TEST_F(AnswerTest, HostilePathOnlyReachesTheProxyHost) {
  // "@evil" behind "http://127.0.0.1/" is path text: the cache proxy is asked for it, and the
  // download succeeds from there.
  CHttpTestServer cache;
  cache.AddFile("/@evil/x", "from the cache");
  AnswerQuery(
      "{\"code\":1,\"proxyPath\":\"@evil/x\",\"proxyPort\":" + std::to_string(cache.Port()) + "}");
  HttpRequestInfo request = Record(m_rig.Url("/a/f.bin"));
  ASSERT_TRUE(GetHttpInstance()->DownLoadBuffer(request));
  EXPECT_EQ(request.strResponse, "from the cache");
  EXPECT_EQ(request.strUrl, "http://127.0.0.1/@evil/x");
  ASSERT_EQ(cache.RequestCount(), 1u);
  EXPECT_EQ(cache.Requests()[0].Header("Host"), "127.0.0.1:" + std::to_string(cache.Port()));
}

}  // namespace
}  // namespace nivextest
