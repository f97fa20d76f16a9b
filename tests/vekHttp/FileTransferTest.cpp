// Transfers into files: the body written into a staging file that replaces the target only on
// success; a failed download never replaces the target and never leaves a temporary file.
#include <sys/stat.h>

#include <cerrno>

#include "EngineFixture.h"
#include "vek/ToolUtil.h"

using namespace enginetest;
using nivextest::Behaviour;
using nivextest::CRefusedPort;
using nivextest::RecordedRequest;
using nivextest::RigResponse;
using nivextest::TempDir;

TEST_F(EngineTest, GetToFileWritesTheBodyAndKeepsNoTemporaryFile) {
  const std::string content = Pattern(3 * 1024 * 1024 + 5);
  m_server.AddFile("/f.bin", content);
  const std::string target = m_dir.Write("f.bin", "old content");
  chmod(target.c_str(), 0640);
  using FileOperation = bool (vek::CHttpUtil::*)(vek::HttpUtilInfo&);
  for (FileOperation op : {static_cast<FileOperation>(&vek::CHttpUtil::HttpGetToFile),
                           static_cast<FileOperation>(&vek::CHttpUtil::HttpRangeGetToFile)}) {
    vek::HttpUtilInfo info = Info(m_server.Url("/f.bin"), target);
    info.strResponse = "untouched";
    ASSERT_TRUE((m_engine.*op)(info));
    EXPECT_EQ(TempDir::Read(target), content);
    EXPECT_EQ(info.strResponse, "untouched");
    EXPECT_EQ(DirEntries(), std::vector<std::string>{"f.bin"});
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // an existing target keeps its mode
  }
  // The chunked answer (no Content-Length) as well.
  Behaviour chunked;
  chunked.bChunked = true;
  m_server.SetBehaviour("/f.bin", chunked);
  vek::HttpUtilInfo info = Info(m_server.Url("/f.bin"), m_dir.File("chunked.bin"));
  ASSERT_TRUE(m_engine.HttpGetToFile(info));
  EXPECT_EQ(TempDir::Read(info.strFilePath), content);
}

TEST_F(EngineTest, FailedDownloadKeepsTheOldTargetAndLeavesNothingBehind) {
  const std::string content = Pattern(400000);
  m_server.AddFile("/f.bin", content);
  CRefusedPort refused;
  struct Case {
    const char* name;
    Behaviour behaviour;
    bool bRefused;
  } cases[] = {
      {"404 page",
       [] {
         Behaviour b;
         b.nStatus = 404;
         b.strStatusBody = "<html>gone</html>";
         return b;
       }(),
       false},
      {"500 page",
       [] {
         Behaviour b;
         b.nStatus = 500;
         b.strStatusBody = "<html>oops</html>";
         return b;
       }(),
       false},
      {"closed mid-body",
       [] {
         Behaviour b;
         b.nCloseAfterBytes = 100000;
         return b;
       }(),
       false},
      {"refused", Behaviour(), true},
  };
  using Op = bool (vek::CHttpUtil::*)(vek::HttpUtilInfo&);
  const std::pair<const char*, Op> ops[] = {
      {"HttpGetToFile", &vek::CHttpUtil::HttpGetToFile},
      {"HttpRangeGetToFile", &vek::CHttpUtil::HttpRangeGetToFile},
      {"HttpMaxSpeedGetToFile", &vek::CHttpUtil::HttpMaxSpeedGetToFile},
  };
  const std::string target = m_dir.Write("f.bin", "old content");
  for (const auto& c : cases) {
    m_server.SetBehaviour("/f.bin", c.behaviour);
    for (const auto& op : ops) {
      SCOPED_TRACE(std::string(c.name) + " " + op.first);
      vek::HttpUtilInfo info =
          Info(c.bRefused ? refused.Url("/f.bin") : m_server.Url("/f.bin"), target);
      EXPECT_FALSE((m_engine.*op.second)(info));
      EXPECT_EQ(TempDir::Read(target), "old content");
      EXPECT_EQ(DirEntries(), std::vector<std::string>{"f.bin"});
    }
  }
  // A target directory that does not exist: refused before anything is sent.
  m_server.ClearRequests();
  for (const auto& op : ops) {
    vek::HttpUtilInfo info = Info(m_server.Url("/f.bin"), m_dir.File("no/such/dir/f.bin"));
    EXPECT_FALSE((m_engine.*op.second)(info));
    EXPECT_EQ(info.nHttpCode, 0);
    EXPECT_EQ(info.nCurlCode, 23);  // CURLE_WRITE_ERROR
    EXPECT_EQ(vek::CToolUtil::GetLastErrorCode(), ENOENT);
  }
  EXPECT_EQ(m_server.RequestCount(), 0u);
}
