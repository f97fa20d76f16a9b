// Requests into memory (Get, Post, PostFile): status codes, redirects, refused input, what was
// sent, and what the engine logs.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "EngineFixture.h"
#include "vek/ToolUtil.h"

using namespace enginetest;
using nivextest::Behaviour;
using nivextest::CRefusedPort;
using nivextest::RecordedRequest;
using nivextest::RigResponse;

TEST_F(EngineTest, GetSucceedsOnlyOn2xx) {
  m_server.AddFile("/ok", "hello");
  m_server.OnGet("/created", [](const RecordedRequest&) {
    RigResponse r;
    r.nStatus = 201;
    r.strBody = "made";
    return r;
  });
  m_server.OnGet("/empty", [](const RecordedRequest&) {
    RigResponse r;
    r.nStatus = 204;
    return r;
  });
  m_server.AddFile("/page", "content");
  Behaviour page;
  page.nStatus = 500;
  page.strStatusBody = "<html><body>Internal error</body></html>";
  m_server.SetBehaviour("/page", page);
  m_server.AddFile("/nomod", "content");
  Behaviour notModified;
  notModified.nStatus = 304;
  m_server.SetBehaviour("/nomod", notModified);

  struct Case {
    const char* path;
    bool bOk;
    int nHttp;
    const char* body;
  } cases[] = {
      {"/ok", true, 200, "hello"},
      {"/created", true, 201, "made"},
      {"/empty", true, 204, ""},
      // An error page is no success, and its body is not handed out.
      {"/missing", false, 404, ""},
      {"/page", false, 500, ""},
      {"/nomod", false, 304, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    vek::HttpUtilInfo info = Info(m_server.Url(c.path));
    info.strResponse = "left over";
    EXPECT_EQ(m_engine.Get(info), c.bOk);
    EXPECT_EQ(info.nHttpCode, c.nHttp);
    EXPECT_EQ(info.nCurlCode, 0);
    EXPECT_EQ(info.strResponse, c.body);
  }
}

TEST_F(EngineTest, CarriedFieldsStayAndCodesAreAlwaysSet) {
  CRefusedPort refused;
  vek::HttpUtilInfo info = Info(refused.Url("/x"));
  info.nEngineParam1 = 7;
  info.nEngineParam2 = 8;
  info.nEngineParam3 = 9;
  info.nErrorCode = 10;
  EXPECT_FALSE(m_engine.Get(info));
  EXPECT_EQ(info.nHttpCode, 0);  // no answer came
  EXPECT_EQ(info.nCurlCode, 7);  // CURLE_COULDNT_CONNECT
  EXPECT_EQ(vek::CToolUtil::GetLastErrorCode(), ECONNREFUSED);
  EXPECT_EQ(info.nEngineParam1, 7);
  EXPECT_EQ(info.nEngineParam2, 8u);
  EXPECT_EQ(info.nEngineParam3, 9);
  EXPECT_EQ(info.nErrorCode, 10);
}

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

TEST_F(EngineTest, PostSendsTheBodyByteForByte) {
  m_server.OnPost("/file_policy/file", [](const RecordedRequest& req) {
    RigResponse r;
    r.strBody = "{\"code\":1,\"size\":" + std::to_string(req.strBody.size()) + "}";
    return r;
  });
  const std::string bodies[] = {std::string("a\0b\r\n\xff", 6), Pattern(300000), ""};
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.size());
    m_server.ClearRequests();
    vek::HttpUtilInfo info = Info(m_server.Url("/file_policy/file"));
    info.strPostData = body;
    info.vecHeaders = {"Content-Type: application/json"};
    ASSERT_TRUE(m_engine.Post(info));
    EXPECT_EQ(info.nHttpCode, 200);
    EXPECT_EQ(info.strResponse, "{\"code\":1,\"size\":" + std::to_string(body.size()) + "}");
    auto got = m_server.RequestsTo("/file_policy/file");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].strMethod, "POST");
    EXPECT_EQ(got[0].strBody, body);
    EXPECT_EQ(got[0].Header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
    EXPECT_FALSE(got[0].HasHeader("Expect"));
  }
  // A POST answered with an error status fails and hands out nothing.
  vek::HttpUtilInfo info = Info(m_server.Url("/nowhere"));
  info.strPostData = "x";
  EXPECT_FALSE(m_engine.Post(info));
  EXPECT_EQ(info.nHttpCode, 404);
  EXPECT_TRUE(info.strResponse.empty());
}

TEST_F(EngineTest, PostFileUploadsOnePartNamedFile) {
  m_server.OnPost("/upload", [](const RecordedRequest&) {
    RigResponse r;
    r.strBody = "stored";
    return r;
  });
  const std::string content = Pattern(2 * 1024 * 1024 + 17, 3);
  const std::string path = m_dir.Write("report 1.bin", content);
  vek::HttpUtilInfo info = Info(m_server.Url("/upload"), path);
  info.vecHeaders = {"x-nivex-uuid: U"};
  ASSERT_TRUE(m_engine.PostFile(info));
  EXPECT_EQ(info.nHttpCode, 200);
  EXPECT_EQ(info.strResponse, "stored");
  auto got = m_server.RequestsTo("/upload");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].Header("Content-Type").find("multipart/form-data; boundary="),
            std::string::npos);
  EXPECT_EQ(got[0].Header("x-nivex-uuid"), "U");
  ASSERT_EQ(got[0].vecParts.size(), 1u);
  EXPECT_EQ(got[0].vecParts[0].strName, "file");
  EXPECT_EQ(got[0].vecParts[0].strFileName, "report 1.bin");
  EXPECT_EQ(got[0].vecParts[0].strContent, content);
}

TEST_F(EngineTest, PostFileFailsBeforeSendingWhenTheFileCannotBeRead) {
  m_server.OnPost("/upload", [](const RecordedRequest&) { return RigResponse(); });
  const std::string locked = m_dir.Write("locked.bin", "secret");
  chmod(locked.c_str(), 0);
  struct Case {
    const char* name;
    std::string strPath;
  } cases[] = {
      {"missing", m_dir.File("missing.bin")},
      {"directory", m_dir.Path()},
      {"empty path", ""},
      {"unreadable", locked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "unreadable" && geteuid() == 0) continue;  // root reads anything
    vek::HttpUtilInfo info = Info(m_server.Url("/upload"), c.strPath);
    EXPECT_FALSE(m_engine.PostFile(info));
    EXPECT_EQ(info.nHttpCode, 0);
    EXPECT_EQ(info.nCurlCode, 26);  // CURLE_READ_ERROR
  }
  EXPECT_EQ(m_server.RequestCount(), 0u);
}

TEST_F(EngineTest, LogsFailuresWithUrlCodesAndWithoutCredentials) {
  nivextest::LogCapture capture;
  vek::HttpUtilInfo info =
      Info("http://agent:s3cr3t@127.0.0.1:" + std::to_string(m_server.Port()) + "/missing");
  EXPECT_FALSE(m_engine.Get(info));
  const std::string expected = "Get fail : 127.0.0.1:" + std::to_string(m_server.Port()) +
                               "/missing, http code : 404, curl ret : 0";
  bool found = false;
  for (const auto& r : capture.Records()) {
    EXPECT_EQ(r.strText.find("s3cr3t"), std::string::npos) << r.strText;
    if (r.strText.compare(0, expected.size(), expected) == 0) {
      found = true;
      EXPECT_EQ(r.eLevel, vek::VEK_LOG_WARN);
      EXPECT_EQ(r.strSource, "HttpUtil");
    }
  }
  EXPECT_TRUE(found);
}
