// An answer received into memory and written into a staging file while it arrives, with and
// without a Content-Length.
#include <string>

#include "EngineFixture.h"
#include "vek/StagedFile.h"

using namespace enginetest;
using nivextest::Behaviour;
using nivextest::CHttpTestServer;
using nivextest::TempDir;

// A body received into memory and written into a staging file while it arrives lands there
// whole, with or without a Content-Length (a chunked answer cannot be followed in its buffer).
TEST_F(EngineDigestTest, BodyIsWrittenIntoTheStagingFileWhileItArrives) {
  const std::string content = Pattern(5 * 1024 * 1024 + 3, 6);
  m_server.AddFile("/m.bin", content);
  m_server.AddFile("/c.bin", content);
  Behaviour chunked;
  chunked.bChunked = true;
  m_server.SetBehaviour("/c.bin", chunked);
  for (const char* path : {"/m.bin", "/c.bin"}) {
    SCOPED_TRACE(path);
    const std::string target = m_dir.File(std::string("tee") + (path + 1));
    vek::CStagedFile staging;
    ASSERT_TRUE(staging.Begin(target));
    vek::HttpTransferOptions options = Digest();
    options.pStaged = &staging;
    vek::HttpUtilInfo info = Info(m_server.Url(path));
    vek::HttpTransferResult result;
    ASSERT_TRUE(m_engine.Get(info, options, result));
    EXPECT_TRUE(result.bStaged);
    EXPECT_EQ(result.strMd5, CHttpTestServer::Md5Hex(content));
    EXPECT_EQ(info.strResponse.size(), content.size());
    ASSERT_TRUE(staging.Commit(true));
    EXPECT_EQ(Md5sum(target), CHttpTestServer::Md5Hex(content));
  }
}
