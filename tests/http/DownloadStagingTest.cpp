// The verified download through memory writes its target while the content is verified: what a
// caller must still see is the plain rewrite's result. Content that fails its check on one
// server leaves nothing behind before the next server's content is written; the mode of an
// existing target is kept, a new target gets 0644 less the umask; a large answer (written in
// several pieces) arrives whole.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "FailoverTestSupport.h"
#include "vek/FileUtil.h"

namespace nivextest {
namespace {

class StagedWriteTest : public TransferTest {};

StringList Names(const std::string& dir) {
  StringList names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(StagedWriteTest, RejectedContentIsGoneBeforeTheNextServersContentReplacesTheTarget) {
  const std::string wrong(300000, 'w');
  const std::string right(300000, 'r');
  CHttpTestServer liar, good;
  liar.AddFile("/f.bin", wrong);
  liar.AddFile("/f.bin.md5", CHttpTestServer::Md5Hex(right));  // not the content's digest
  good.AddFileWithMd5("/f.bin", right);
  SetServers({Domain(liar), Domain(good)});

  const std::string target = m_files.Write("d/f.bin", "old");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_TRUE(m_pWork->DownLoadFile(CallerUrl("/f.bin"), target, 5000, true, true, true));
  EXPECT_EQ(TempDir::Read(target), right);
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(Names(m_files.File("d")), StringList{"f.bin"});
  EXPECT_EQ(m_pWork->GetCachedGetDomain(), Domain(good));
  EXPECT_TRUE(m_log.Has(4, "DownLoadFile ok " + target));
}

TEST_F(StagedWriteTest, LargeAnswerArrivesWholeInANewTargetWithTheUsualMode) {
  // Larger than several write pieces, and not a multiple of one.
  std::string content((21u << 20) + 12345, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + i / 4096);
  CHttpTestServer server;
  server.AddFileWithMd5("/big.bin", content);
  SetServers({Domain(server)});

  const std::string target = m_files.File("new/big.bin");
  ASSERT_TRUE(vek::CDirUtil::MakeDirPath(m_files.File("new")));
  const mode_t mask = ::umask(0022);
  ::umask(mask);
  ASSERT_TRUE(m_pWork->DownLoadFile(CallerUrl("/big.bin"), target, 30000, true, true, true));
  EXPECT_TRUE(TempDir::Read(target) == content);
  EXPECT_EQ(ModeOf(target), 0644u & ~mask);
  EXPECT_EQ(Names(m_files.File("new")), StringList{"big.bin"});
}

}  // namespace
}  // namespace nivextest
