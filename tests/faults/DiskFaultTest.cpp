// A disk that fills during a download: a small tmpfs mounted by the test over a directory of its
// own (the tests run as root in CI; elsewhere they say why they cannot run). For every file
// download kind the call fails, an existing target keeps its old content, the space taken by the
// attempt is given back (no temporary file stays), and the through-memory download reports the
// system error of the write.
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "FaultSupport.h"
#include "rig/HttpTestServer.h"
#include "vek/FileUtil.h"

namespace nivextest {
namespace {

// A tmpfs of a given size over dir while the object lives; unmounted (lazily, so a file still
// open cannot keep it) by the destructor.
class CSmallDisk {
 public:
  CSmallDisk(const std::string& dir, size_t bytes) : m_strDir(dir) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      m_bMounted = true;
    } else {
      m_strError = std::strerror(errno);
    }
  }
  ~CSmallDisk() {
    if (m_bMounted) ::umount2(m_strDir.c_str(), MNT_DETACH);
  }
  CSmallDisk(const CSmallDisk&) = delete;
  CSmallDisk& operator=(const CSmallDisk&) = delete;

  bool Mounted() const { return m_bMounted; }
  const std::string& Error() const { return m_strError; }
  // Free bytes left.
  uint64_t Free() const {
    struct statvfs st {};
    if (::statvfs(m_strDir.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  }

 private:
  std::string m_strDir;
  bool m_bMounted = false;
  std::string m_strError;
};

class DiskFaultTest : public FaultTest {};

// With and without verification: a staged file whose write failed never replaces the target.
TEST_F(DiskFaultTest, FullDiskKeepsTheOldTargetAndLeavesNothingBehind) {
  const std::string content = Pattern(3 << 20, 7);
  CHttpTestServer server;
  ASSERT_TRUE(server.IsRunning());
  server.AddFileWithMd5("/big.bin", content);

  for (bool verify : {false, true}) {
    for (const DownloadKind& kind : AllDownloadKinds(verify)) {
      if (!kind.bFile) continue;
      SCOPED_TRACE(std::string(kind.name) + (verify ? ", verified" : ""));
      const std::string name = std::string(kind.name) + (verify ? "-md5" : "");
      const std::string dir = m_files.File(name);
      m_files.Write(name + "/.keep", "");
      CSmallDisk disk(dir, 1 << 20);
      if (!disk.Mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs over " << dir << " (" << disk.Error()
                     << "): the full-disk tests need root with CAP_SYS_ADMIN";
      }
      const std::string target = dir + "/target.bin";
      if (!kind.bKeepsPartial) {
        ASSERT_TRUE(vek::CFileUtil::WriteNewFile(target, "old content", false));
      }
      const uint64_t freeBefore = disk.Free();
      ASSERT_GT(freeBefore, 0u);
      ASSERT_LT(freeBefore, content.size());

      std::string out;
      EXPECT_FALSE(kind.run(*m_pWork, server.Url("/big.bin"), target, 20000, out));
      const std::vector<std::string> names = ListDir(dir);
      if (kind.bKeepsPartial) {
        // The partial file keeps what fitted, a true prefix; it is the only file.
        const std::string partial = TempDir::Read(target);
        EXPECT_LT(partial.size(), content.size());
        EXPECT_EQ(content.compare(0, partial.size(), partial), 0);
        EXPECT_LE(names.size(), 1u);
      } else {
        EXPECT_EQ(TempDir::Read(target), "old content");
        EXPECT_EQ(names, std::vector<std::string>{"target.bin"});
        EXPECT_EQ(disk.Free(), freeBefore) << "the failed attempt did not give its space back";
      }
    }
  }
}

TEST_F(DiskFaultTest, ThroughMemoryDownloadReportsTheWriteError) {
  const std::string content = Pattern(2 << 20, 8);
  CHttpTestServer server;
  ASSERT_TRUE(server.IsRunning());
  server.AddFile("/big.bin", content);
  const std::string dir = m_files.File("disk");
  m_files.Write("disk/.keep", "");
  CSmallDisk disk(dir, 512 << 10);
  if (!disk.Mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs over " << dir << " (" << disk.Error()
                 << "): the full-disk tests need root with CAP_SYS_ADMIN";
  }
  const std::string target = dir + "/target.bin";
  ASSERT_TRUE(vek::CFileUtil::WriteNewFile(target, "old content", false));

  int httpCode = 0, fileError1 = 0, fileError2 = 0;
  EXPECT_FALSE(m_pWork->DownLoadFileWithErrCode(server.Url("/big.bin"), target, httpCode,
                                                fileError1, fileError2, 20000, false, false,
                                                false));
  EXPECT_EQ(httpCode, 200);
  EXPECT_EQ(fileError1, ENOSPC);
  EXPECT_EQ(fileError2, ENOSPC);
  EXPECT_EQ(TempDir::Read(target), "old content");
  EXPECT_EQ(ListDir(dir), std::vector<std::string>{"target.bin"});
  EXPECT_TRUE(
      m_log.Contains("WriteNewFile " + target + " fail, error code is " + std::to_string(ENOSPC)));
}

}  // namespace
}  // namespace nivextest
