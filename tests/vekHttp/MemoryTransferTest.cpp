// Requests into memory: which status codes succeed (and an error page's body never handed out),
// and a POST body sent byte for byte.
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
