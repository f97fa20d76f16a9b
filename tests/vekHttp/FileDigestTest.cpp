// The digest a transfer reports is the MD5 of exactly what it delivered, for every kind: into
// memory, straight to a file, ranged (also from a server that ignores ranges, where the digest
// starts again), speed-limited, resumed from a prefix, and restarted by a server that sends the
// whole file again. Compared with md5sum's own answer for the bytes on disk.
#include <string>

#include <gtest/gtest.h>

#include "EngineFixture.h"
#include "vek/FileUtil.h"
#include "vek/StagedFile.h"

namespace enginetest {
namespace {

using nivextest::Behaviour;
using nivextest::CHttpTestServer;
using nivextest::TempDir;

TEST_F(EngineDigestTest, EveryKindReportsTheDigestOfWhatItWrote) {
  const std::string content = Pattern(9 * 1024 * 1024 + 17, 3);
  m_server.AddFile("/f.bin", content);
  ASSERT_TRUE(vek::CHttpUtil::SetMaxSpeed(64ull << 20));
  using Operation = bool (vek::CHttpUtil::*)(vek::HttpUtilInfo&, const vek::HttpTransferOptions&,
                                             vek::HttpTransferResult&);
  const struct {
    const char* name;
    Operation op;
  } kinds[] = {
      {"HttpGetToFile", &vek::CHttpUtil::HttpGetToFile},
      {"HttpRangeGetToFile", &vek::CHttpUtil::HttpRangeGetToFile},
      {"HttpMaxSpeedGetToFile", &vek::CHttpUtil::HttpMaxSpeedGetToFile},
      {"HttpResumableGetToFile", &vek::CHttpUtil::HttpResumableGetToFile},
  };
  for (bool ignoreRange : {false, true}) {
    Behaviour behaviour;
    behaviour.bIgnoreRange = ignoreRange;
    m_server.SetBehaviour("/f.bin", behaviour);
    for (const auto& kind : kinds) {
      SCOPED_TRACE(std::string(kind.name) + (ignoreRange ? ", server ignores ranges" : ""));
      const std::string target = m_dir.File(std::string(kind.name) + (ignoreRange ? ".i" : ""));
      vek::HttpUtilInfo info = Info(m_server.Url("/f.bin"), target);
      vek::HttpTransferResult result;
      ASSERT_TRUE((m_engine.*kind.op)(info, Digest(), result));
      EXPECT_EQ(result.strMd5, Md5sum(target));
      EXPECT_EQ(result.strMd5, CHttpTestServer::Md5Hex(content));
      EXPECT_EQ(result.nBytes, content.size());
    }
  }
  vek::CHttpUtil::SetMaxSpeed(vek::CHttpUtil::kDefaultMaxSpeed);

  vek::HttpUtilInfo memory = Info(m_server.Url("/f.bin"));
  vek::HttpTransferResult result;
  ASSERT_TRUE(m_engine.Get(memory, Digest(), result));
  EXPECT_EQ(result.strMd5, CHttpTestServer::Md5Hex(content));
  // No digest when none is asked for.
  vek::HttpTransferResult plain;
  ASSERT_TRUE(m_engine.Get(memory, vek::HttpTransferOptions(), plain));
  EXPECT_EQ(plain.strMd5, "");
}

// A resumed file is digested whole: its prefix from the disk, the rest as it arrives. A server
// that sends the whole file again over the prefix is digested from byte 0 (one extra pass
// counted), and its content waits beside the partial file when the caller stages it.
TEST_F(EngineDigestTest, ResumedAndRestartedFilesAreDigestedWhole) {
  const std::string content = Pattern(3 * 1024 * 1024 + 5, 4);
  m_server.AddFile("/r.bin", content);
  const std::string target = m_dir.Write("r.bin", content.substr(0, 1000000));

  vek::HttpUtilInfo info = Info(m_server.Url("/r.bin"), target);
  vek::HttpTransferResult resumed;
  ASSERT_TRUE(m_engine.HttpResumableGetToFile(info, Digest(), resumed));
  EXPECT_EQ(resumed.strMd5, Md5sum(target));
  EXPECT_EQ(resumed.strMd5, CHttpTestServer::Md5Hex(content));
  EXPECT_EQ(resumed.nDigestRereads, 0u);
  EXPECT_EQ(m_server.Requests().back().Header("Range"), "bytes=1000000-");

  Behaviour ignoreRange;
  ignoreRange.bIgnoreRange = true;
  m_server.SetBehaviour("/r.bin", ignoreRange);
  const std::string prefix = content.substr(0, 500000);
  ASSERT_TRUE(vek::CFileUtil::WriteNewFile(target, prefix, false));
  vek::CStagedFile staging;
  vek::HttpTransferOptions staged = Digest();
  staged.pStaged = &staging;
  vek::HttpTransferResult restarted;
  ASSERT_TRUE(m_engine.HttpResumableGetToFile(info, staged, restarted));
  EXPECT_TRUE(restarted.bStaged);
  EXPECT_EQ(restarted.nDigestRereads, 1u);
  EXPECT_EQ(restarted.strMd5, CHttpTestServer::Md5Hex(content));
  EXPECT_EQ(TempDir::Read(target), prefix);  // untouched until the caller commits
  ASSERT_TRUE(staging.Commit(false));
  EXPECT_EQ(Md5sum(target), CHttpTestServer::Md5Hex(content));
}

// A restart over a partial file at least as long as the new content: what the digest had
// hashed of the old bytes when the new ones came is never taken for them, however quickly the
// new content ends (run many times, as the old bytes race the new ones).
TEST_F(EngineDigestTest, RestartOverALongerPartialFileIsDigestedFromTheNewBytes) {
  const std::string content = Pattern(200000, 6);
  m_server.AddFile("/r.bin", content);
  Behaviour ignoreRange;
  ignoreRange.bIgnoreRange = true;
  m_server.SetBehaviour("/r.bin", ignoreRange);
  const std::string target = m_dir.File("r.bin");
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(vek::CFileUtil::WriteNewFile(target, Pattern(300000, 7), false));
    vek::HttpUtilInfo info = Info(m_server.Url("/r.bin"), target);
    vek::HttpTransferResult restarted;
    ASSERT_TRUE(m_engine.HttpResumableGetToFile(info, Digest(), restarted));
    ASSERT_EQ(restarted.strMd5, CHttpTestServer::Md5Hex(content));
    ASSERT_EQ(Md5sum(target), CHttpTestServer::Md5Hex(content));
  }
}

}  // namespace
}  // namespace enginetest
