// A process killed in the middle of WriteNewFile: a child process replaces a file's content
// again and again, and is killed (SIGKILL, no chance to clean up) at random moments. After every
// kill the file holds exactly one of the two whole contents, never a mix, a piece or nothing.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "FaultSupport.h"
#include "WriteKillContent.h"
#include "vek/FileUtil.h"

namespace nivextest {
namespace {

// Starts the writer with its stdout on a pipe and waits for its "ready" line.
pid_t StartWriter(const std::string& path, size_t size) {
  // Everything the child needs is made before the fork: it only calls what is safe there.
  const std::string sizeText = std::to_string(size);
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl(NIVEX_FAULT_WRITER, NIVEX_FAULT_WRITER, path.c_str(), sizeText.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char buf[8] = {0};
  const ssize_t n = pid > 0 ? read(fds[0], buf, sizeof buf - 1) : -1;
  close(fds[0]);
  if (n <= 0 || std::string(buf).rfind("ready", 0) != 0) {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    return -1;
  }
  return pid;
}

TEST(WriteKillTest, TargetIsAlwaysTheOldOrTheNewContent) {
  TempDir dir;
  const size_t kSize = 1 << 20;
  const std::string path = dir.File("target");
  const std::string old = WriteKillContent(kSize, 0);
  const std::string fresh = WriteKillContent(kSize, 1);
  ASSERT_TRUE(vek::CFileUtil::WriteNewFile(path, old, false));

  const int kKills = Scaled(60);
  std::mt19937 random(20261222);
  std::uniform_int_distribution<int> delayUs(0, 60000);
  int sawOld = 0, sawNew = 0;
  size_t leftovers = 0;
  for (int i = 0; i < kKills; ++i) {
    const pid_t pid = StartWriter(path, kSize);
    ASSERT_GT(pid, 0) << "cannot start " << NIVEX_FAULT_WRITER;
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: it failed to write";

    const std::string got = TempDir::Read(path);
    ASSERT_TRUE(got == old || got == fresh)
        << "kill " << i << ": the target holds " << got.size() << " bytes starting with \""
        << got.substr(0, 8) << "\", neither whole content";
    (got == old ? sawOld : sawNew)++;
    // A killed writer cannot remove its temporary file; it is beside the target, never the
    // target itself. Clear them so that the next round starts clean.
    for (const std::string& name : ListDir(dir.Path())) {
      if (name != "target") {
        ++leftovers;
        unlink(dir.File(name).c_str());
      }
    }
  }
  std::printf(
      "%d kills: old content %d times, new content %d times, %zu temporary files left "
      "by killed writers\n",
      kKills, sawOld, sawNew, leftovers);
  // The kills came at moments of both states: the writer made progress between them.
  if (kKills >= 20) {
    EXPECT_GT(sawNew, 0);
  }
}

}  // namespace
}  // namespace nivextest
