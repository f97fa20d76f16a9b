// A download killed in the middle (SIGKILL: no chance to clean up) leaves its staging file
// beside the target; the next download of the same target removes it. A download that is still
// running in another process keeps its staging file, whatever other downloads of the same target
// do meanwhile. Each download is the tool in a process of its own, every file mode of it: through
// memory, ranged, speed-limited, and the resumable download restarted by a server that sends the
// whole file again (its restart stages beside the partial file).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FaultSupport.h"
#include "rig/HttpTestServer.h"
#include "support/SpawnedProcess.h"
#include "vek/FileUtil.h"
#include "vek/StagedFile.h"

namespace nivextest {
namespace {

using Clock = std::chrono::steady_clock;

struct ToolMode {
  const char* mode;
  bool bRestart;  // the resumable download, whose restart stages beside its partial file
};
const ToolMode kModes[] = {
    {"memory", false}, {"range", false}, {"max-speed", false}, {"resume", true}};

class DownloadKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_server.IsRunning());
    m_root.Write("globalcfg/domaincfg.ini", "https_enable=false\ndisable_default_domain=true\n");
    m_server.AddFileWithMd5("/fast.bin", m_strContent);
    m_server.AddFileWithMd5("/slow.bin", m_strContent);
    Behaviour slow;
    slow.nTrickleBytesPerSec = 200000;
    slow.bIgnoreRange = true;  // a resumable call starts again (200) and stages beside its file
    m_server.SetBehaviour("/slow.bin", slow);
  }

  std::vector<std::string> Args(const ToolMode& mode, const std::string& path,
                                const std::string& target) const {
    return {NIVEXCTL_PATH, "--root",           m_root.Path(),      "-q",
            "download",    "--no-server-list", "--timeout",        "60000",
            "--mode",      mode.mode,          m_server.Url(path), target};
  }
  // The file the tool's download writes: FILE, or the resume mode's partial file.
  static std::string Written(const ToolMode& mode) {
    return mode.bRestart ? ".f.bin.nivexctl-partial" : "f.bin";
  }
  // The staging files of the download in dir.
  static std::vector<std::string> StagingFiles(const std::string& dir, const ToolMode& mode) {
    std::vector<std::string> found;
    for (const std::string& name : ListDir(dir)) {
      if (vek::CStagedFile::IsStagingName(Written(mode), name)) found.push_back(name);
    }
    return found;
  }
  // Waits until the download's staging file in dir holds at least bytes; its name, or "".
  static std::string WaitForStaging(const std::string& dir, const ToolMode& mode, off_t bytes) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      for (const std::string& name : StagingFiles(dir, mode)) {
        struct stat st;
        if (::stat((dir + "/" + name).c_str(), &st) == 0 && st.st_size >= bytes) return name;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }
  // A resume mode run continues a partial file of an earlier run.
  void PreparePartial(const ToolMode& mode, const std::string& dir) {
    if (mode.bRestart) {
      m_files.Write(dir + "/" + Written(mode), m_strContent.substr(0, 10000));
    }
  }

  CHttpTestServer m_server;
  TempDir m_root;
  TempDir m_files;
  const std::string m_strContent = Pattern(1 << 20);
};

TEST_F(DownloadKillTest, TheNextDownloadRemovesWhatAKilledOneLeft) {
  for (const ToolMode& mode : kModes) {
    SCOPED_TRACE(mode.mode);
    const std::string dir = m_files.File(mode.mode);
    const std::string target = dir + "/f.bin";
    ASSERT_TRUE(vek::CDirUtil::MakeDirPath(dir));
    PreparePartial(mode, mode.mode);
    {
      SpawnedProcess killed(Args(mode, "/slow.bin", target), m_files.File("tool.log"));
      ASSERT_FALSE(WaitForStaging(dir, mode, 64 * 1024).empty())
          << TempDir::Read(m_files.File("tool.log"));
      ASSERT_TRUE(killed.Kill()) << "the download ended before it was killed";
    }
    // The kill left the staging file (nobody could remove it).
    ASSERT_EQ(StagingFiles(dir, mode).size(), 1u);

    SpawnedProcess next(Args(mode, "/fast.bin", target), m_files.File("tool.log"));
    ASSERT_EQ(next.Wait(), 0) << TempDir::Read(m_files.File("tool.log"));
    EXPECT_TRUE(TempDir::Read(target) == m_strContent);
    EXPECT_EQ(ListDir(dir), std::vector<std::string>{"f.bin"});
  }
}

TEST_F(DownloadKillTest, ARunningDownloadKeepsItsStagingFileWhileAnotherReplacesTheTarget) {
  for (const ToolMode& mode : kModes) {
    SCOPED_TRACE(mode.mode);
    const std::string dir = m_files.File(std::string("live-") + mode.mode);
    const std::string target = dir + "/f.bin";
    ASSERT_TRUE(vek::CDirUtil::MakeDirPath(dir));
    PreparePartial(mode, std::string("live-") + mode.mode);
    SpawnedProcess live(Args(mode, "/slow.bin", target), m_files.File("tool.log"));
    const std::string staging = WaitForStaging(dir, mode, 64 * 1024);
    ASSERT_FALSE(staging.empty()) << TempDir::Read(m_files.File("tool.log"));
    struct stat before;
    ASSERT_EQ(::stat((dir + "/" + staging).c_str(), &before), 0);

    // Another process downloads the same target to the end, and the same target once more.
    for (int i = 0; i < 2; ++i) {
      PreparePartial(mode, std::string("live-") + mode.mode);
      SpawnedProcess other(Args(mode, "/fast.bin", target), m_files.File("tool.log"));
      ASSERT_EQ(other.Wait(), 0) << TempDir::Read(m_files.File("tool.log"));
      EXPECT_TRUE(TempDir::Read(target) == m_strContent);
    }

    // The running download's staging file is still there, the same file, and still growing.
    struct stat after;
    ASSERT_EQ(::stat((dir + "/" + staging).c_str(), &after), 0)
        << "the staging file of a running download was removed";
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(live.Running());
    EXPECT_FALSE(WaitForStaging(dir, mode, after.st_size + 1).empty());
    ASSERT_TRUE(live.Kill());
  }
}

}  // namespace
}  // namespace nivextest
