// What a download receives is bounded by what the caller would receive, in every kind and on
// every route: an answer in a transfer coding nobody asked for (a few compressed bytes that
// stand for much more) is refused on the server domains, the cache proxy and the redirect URL
// alike, and the redirect-info query stops at the size its reader takes.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "RoutesFixture.h"
#include "rig/RawHttpServer.h"
#include "support/Pattern.h"

namespace nivextest {
namespace {

// A GET download kind as its record form runs it.
struct Kind {
  const char* name;
  bool (*run)(CHttpWork& work, HttpRequestInfo& request);
};

const Kind kKinds[] = {
    {"DownLoadBuffer", [](CHttpWork& w, HttpRequestInfo& r) { return w.DownLoadBuffer(r); }},
    {"DownLoadFileWithErrCode",
     [](CHttpWork& w, HttpRequestInfo& r) { return w.DownLoadFileWithErrCode(r); }},
    {"DownLoadRangeFile", [](CHttpWork& w, HttpRequestInfo& r) { return w.DownLoadRangeFile(r); }},
    {"DownloadFileWithResumable",
     [](CHttpWork& w, HttpRequestInfo& r) { return w.DownloadFileWithResumable(r); }},
    {"DownLoadFileWithMaxSpeed",
     [](CHttpWork& w, HttpRequestInfo& r) { return w.DownLoadFileWithMaxSpeed(r); }},
};

std::string Gzipped(const std::string& content) {
  return CRawHttpServer::Answer("200 OK", {"Transfer-Encoding: gzip, chunked"},
                                CRawHttpServer::Chunked(CRawHttpServer::Gzip(content)));
}

std::string Plain(const std::string& body) {
  return CRawHttpServer::Answer("200 OK", {"Content-Length: " + std::to_string(body.size())}, body);
}

std::string Plain404() {
  return CRawHttpServer::Answer("404 Not Found", {"Content-Length: 0"}, "");
}

class TransferCodingTest : public RoutesFixture {
 protected:
  // Level-3 records of the engine that name the refused coding.
  size_t Refusals() const {
    size_t n = 0;
    for (const auto& r : m_log.Records()) {
      n += r.eLevel == vek::VEK_LOG_WARN && r.strSource == "HttpUtil" &&
           r.strText.find("transfer coding gzip was not asked for") != std::string::npos;
    }
    return n;
  }
};

// Every kind, on each route: the server domains, the cache proxy (plain HTTP) and the redirect
// URL all answer the content gzipped as a transfer coding, with a companion that names the
// decoded content. Nothing of it reaches the caller.
TEST_F(TransferCodingTest, UnaskedCodingIsRefusedOnEveryRoute) {
  const std::string content = Pattern(400000, 9) + std::string(4 << 20, '\0');
  const std::string md5 = CHttpTestServer::Md5Hex(content);
  std::string query;  // the redirect-info answer of the current row
  CRawHttpServer server([&](const RecordedRequest& r) {
    if (r.strMethod == "POST") return Plain(query);
    if (r.strPath.size() > 4 && r.strPath.compare(r.strPath.size() - 4, 4, ".md5") == 0) {
      return Plain(md5);
    }
    return Gzipped(content);
  });
  ASSERT_TRUE(server.IsRunning());
  UseServerDomains({HostOf(server.Port())});
  struct Route {
    const char* name;
    bool bUseCacheProxy;
    std::string strQuery;
    std::vector<std::string> vecGets;  // the paths asked for, in order
  } routes[] = {
      {"server domains", false, "", {"/a/f.bin"}},
      {"cache proxy",
       true,
       "{\"code\":1,\"proxyPath\":\"c/f.bin\",\"proxyPort\":" + std::to_string(server.Port()) +
           ",\"md5\":\"" + md5 + "\"}",
       {"/c/f.bin", "/a/f.bin"}},
      {"redirect URL", true, "{\"code\":1,\"redirectPath\":\"b/f.bin\"}", {"/b/f.bin", "/a/f.bin"}},
  };
  size_t seen = 0;
  for (const Route& route : routes) {
    query = route.strQuery;
    for (const Kind& kind : kKinds) {
      SCOPED_TRACE(std::string(route.name) + ", " + kind.name);
      const std::string target = m_root.File(std::string("dl/") + kind.name);
      HttpRequestInfo request = Record(server.Url("/a/f.bin"), true);
      request.bUseCacheProxy = route.bUseCacheProxy;
      if (std::string(kind.name) != "DownLoadBuffer") request.strFilePath = target;
      m_log.Clear();
      EXPECT_FALSE(kind.run(*m_pWork, request));
      EXPECT_EQ(request.strResponse, "");
      EXPECT_FALSE(request.bMd5Verified);
      std::error_code ec;
      EXPECT_TRUE(!std::filesystem::exists(m_root.File("dl")) ||
                  std::filesystem::is_empty(m_root.File("dl"), ec));
      EXPECT_EQ(Refusals(), route.vecGets.size());
      std::vector<std::string> gets;
      const std::vector<RecordedRequest> received = server.Requests();
      for (size_t i = seen; i < received.size(); ++i) {
        if (received[i].strMethod == "GET") gets.push_back(received[i].strPath);
      }
      seen = received.size();
      EXPECT_EQ(gets, route.vecGets);
    }
  }
}

// The redirect-info query takes no more than its reader does (1 MiB), in the transfer itself,
// and refuses a transfer coding like every answer: the download goes on over the server domains.
TEST_F(TransferCodingTest, RedirectInfoQueryIsBoundedInTheTransfer) {
  m_rig.AddFile("/a/f.bin", "direct content");
  m_rig.AddFile("/b/f.bin", "redirected content");
  const std::string redirect = "{\"code\":1,\"redirectPath\":\"b/f.bin\",\"pad\":\"\"}";
  auto padded = [&](size_t size) {
    return redirect.substr(0, redirect.size() - 2) + std::string(size - redirect.size(), ' ') +
           "\"}";
  };
  struct Row {
    const char* name;
    std::string strAnswer;
    const char* content;  // what the download delivers
    const char* line;     // a level-3 line of the engine, "" for none
  } rows[] = {
      {"exactly the bound", Plain(padded(1024 * 1024)), "redirected content", ""},
      {"one byte beyond", Plain(padded(1024 * 1024 + 1)), "direct content",
       "answer is larger than 1048576 bytes"},
      {"gzip transfer coding", Gzipped(redirect), "direct content",
       "transfer coding gzip was not asked for"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The first server domain answers the query and nothing else; the rig behind it delivers.
    CRawHttpServer query([&row](const RecordedRequest& r) {
      return r.strMethod == "POST" ? row.strAnswer : Plain404();
    });
    UseServerDomains({HostOf(query.Port()), HostOf(m_rig.Port())});
    m_pWork->CleanHttpCache();
    m_log.Clear();
    HttpRequestInfo request = Record(m_rig.Url("/a/f.bin"));
    ASSERT_TRUE(m_pWork->DownLoadBuffer(request));
    EXPECT_EQ(request.strResponse, row.content);
    EXPECT_EQ(query.RequestCount("/file_policy/file"), 1u);
    bool logged = false;
    for (const auto& r : m_log.Records()) {
      logged = logged || (r.eLevel == vek::VEK_LOG_WARN && r.strSource == "HttpUtil" &&
                          *row.line != '\0' && r.strText.find(row.line) != std::string::npos);
    }
    EXPECT_EQ(logged, *row.line != '\0');
    EXPECT_FALSE(Logged(3, "parse redirect url fail"));
  }
}

}  // namespace
}  // namespace nivextest
