// The upload of PostFile: one part named "file" with the file's bytes, and a file that cannot be
// read, refused before anything is sent.
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <string>

#include "EngineFixture.h"
#include "vek/ToolUtil.h"

using namespace enginetest;
using nivextest::RecordedRequest;
using nivextest::RigResponse;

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
