// Staging files that a killed process left behind: the next replacement of the same target
// removes those that nobody holds, and nothing else. What a killed download leaves is a plain
// file of this user at a staging name, without a lock; every other kind of entry beside the target
// stays: a staging file that another process or another replacement of this process holds, a
// link at a staging name (and what it points to), a directory, a FIFO, a file with a second hard
// link, another user's file, the staging files of another target and names that only look alike.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "vek/FileUtil.h"
#include "vek/StagedFile.h"

namespace nivextest {
namespace {

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A process that holds the lock of a file, as a download in another process holds its
// staging file, until the object goes.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int ready[2];
    if (fd < 0 || ::pipe(ready) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      char byte = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'l' : 'n';
      if (::write(ready[1], &byte, 1) != 1) _exit(2);
      for (;;) ::pause();
    }
    ::close(fd);  // the child's descriptor holds the lock alone
    ::close(ready[1]);
    char byte = 0;
    m_bLocked = m_pid > 0 && ::read(ready[0], &byte, 1) == 1 && byte == 'l';
    ::close(ready[0]);
  }
  ~LockHolder() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool Locked() const { return m_bLocked; }

 private:
  pid_t m_pid = -1;
  bool m_bLocked = false;
};

class StaleStagingTest : public ::testing::Test {
 protected:
  // A staging name of target, with these 16 hexadecimal digits.
  static std::string Staging(const std::string& target, const std::string& digits) {
    return "." + target + "." + digits + ".stage";
  }
  std::string Plant(const std::string& name, const std::string& content = "left") {
    return m_dir.Write(name, content);
  }

  TempDir m_dir;
  LogCapture m_log;
};

TEST_F(StaleStagingTest, TheNextReplacementRemovesOnlyStagingFilesThatNobodyHolds) {
  const std::string target = m_dir.Write("t.bin", "old");
  const std::string stale1 = Staging("t.bin", "0123456789abcdef");
  const std::string stale2 = Staging("t.bin", "fedcba9876543210");
  Plant(stale1, std::string(100000, 's'));
  Plant(stale2, "");

  // Kept: held by another process.
  const std::string held = Staging("t.bin", "00000000000000a1");
  auto holder = std::make_unique<LockHolder>(Plant(held));
  ASSERT_TRUE(holder->Locked());
  // Kept: links and what they point to, a directory, a FIFO, a file with two names.
  const std::string outside = m_dir.Write("elsewhere/precious", "precious");
  const std::string link = Staging("t.bin", "00000000000000a2");
  ASSERT_EQ(::symlink(outside.c_str(), m_dir.File(link).c_str()), 0);
  const std::string dangling = Staging("t.bin", "00000000000000a3");
  ASSERT_EQ(::symlink("/nonexistent/x", m_dir.File(dangling).c_str()), 0);
  const std::string dir = Staging("t.bin", "00000000000000a4");
  ASSERT_TRUE(vek::CDirUtil::MakeDirPath(m_dir.File(dir)));
  const std::string fifo = Staging("t.bin", "00000000000000a5");
  ASSERT_EQ(::mkfifo(m_dir.File(fifo).c_str(), 0600), 0);
  const std::string linked = Staging("t.bin", "00000000000000a6");
  ASSERT_EQ(
      ::link(m_dir.Write("elsewhere/second-name", "two names").c_str(), m_dir.File(linked).c_str()),
      0);
  // Kept: another user's file (as root, who can make one).
  std::string foreign;
  if (::geteuid() == 0) {
    foreign = Staging("t.bin", "00000000000000a7");
    ASSERT_EQ(::chown(Plant(foreign).c_str(), 65534, 65534), 0);
  }
  // Kept: another target's staging files, and names that only look like staging names.
  const std::vector<std::string> alike = {
      Staging("t.bi", "0123456789abcdef"),   Staging("t.bin.x", "0123456789abcdef"),
      Staging("u.bin", "0123456789abcdef"),  Staging("t.bin", "0123456789abcde"),
      Staging("t.bin", "0123456789abcdef0"), Staging("t.bin", "0123456789ABCDEF"),
      Staging("t.bin", "0123456789abcdeg"),  Staging("t.bin", "0123456789abcdef") + "~",
      "t.bin.0123456789abcdef.stage",        ".t.bin.nivexctl-partial",
      ".t.bin-0123456789abcdef.stage",
  };
  for (const std::string& name : alike) Plant(name);

  std::vector<std::string> kept = Entries(m_dir.Path());
  kept.erase(std::remove(kept.begin(), kept.end(), stale1), kept.end());
  kept.erase(std::remove(kept.begin(), kept.end(), stale2), kept.end());

  ASSERT_TRUE(vek::CFileUtil::WriteNewFile(target, "new", false));
  EXPECT_EQ(TempDir::Read(target), "new");
  EXPECT_EQ(Entries(m_dir.Path()), kept);
  EXPECT_EQ(TempDir::Read(outside), "precious");
  EXPECT_EQ(TempDir::Read(m_dir.File(linked)), "two names");
  EXPECT_TRUE(m_log.Has(4, "removed 2 stale staging files of " + target));

  // Once its holder is gone, the held one is stale too; the static form sweeps alike.
  kept.erase(std::remove(kept.begin(), kept.end(), held), kept.end());
  holder.reset();
  vek::CStagedFile::RemoveStale(target);
  EXPECT_EQ(Entries(m_dir.Path()), kept);
  EXPECT_TRUE(m_log.Has(4, "removed 1 stale staging file of " + target));
}

TEST_F(StaleStagingTest, AStagingFileInUseIsLockedUntilItIsRenamedOrRemoved) {
  const std::string target = m_dir.File("f.bin");
  vek::CStagedFile first;
  ASSERT_TRUE(first.Begin(target));
  ASSERT_TRUE(first.Append("first", 5));
  std::string name;
  for (const std::string& entry : Entries(m_dir.Path())) {
    if (vek::CStagedFile::IsStagingName("f.bin", entry)) name = entry;
  }
  ASSERT_FALSE(name.empty());
  // Another descriptor of the file cannot take its lock: the object holds it.
  const int probe = ::open(m_dir.File(name).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);

  // A second replacement of the same target, in this process, leaves the first one's file.
  vek::CStagedFile second;
  ASSERT_TRUE(second.Begin(target));
  ASSERT_TRUE(second.Append("second", 6));
  ASSERT_TRUE(second.Commit(false));
  vek::CStagedFile::RemoveStale(target);
  ASSERT_TRUE(vek::CFileUtil::IsFile(m_dir.File(name)));
  ASSERT_TRUE(first.Commit(false));
  EXPECT_EQ(TempDir::Read(target), "first");
  EXPECT_EQ(Entries(m_dir.Path()), std::vector<std::string>{"f.bin"});
  ::close(probe);
}

}  // namespace
}  // namespace nivextest
