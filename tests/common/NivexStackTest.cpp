// The kernel stack text of a process's threads: the exact layout on a scripted thread list, and
// the real stacks of this process.
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NivexStack.h"
#include "support/FakeProcessFacts.h"
#include "vek/FileUtil.h"

namespace {

using nivextest::FakeProcessUtil;
using nivextest::ScopedFacts;

// Above any pid_max, so no such process or thread exists and every stack reads empty.
constexpr long kNoPid = 4194305;

TEST(NivexStack, LayoutOnAScriptedThreadList) {
  struct Case {
    const char* label;
    long pid;
    std::vector<long> threads;
    const char* expected;
  };
  // The text starts with one blank, and each thread appends "\n path[...] stack[...]", so an empty
  // list leaves just " ". Pid -1 prints as 2^32 - 1 = 4294967295.
  const Case cases[] = {
      {"no threads", kNoPid, {}, " "},
      {"unreadable stacks keep their path",
       kNoPid,
       {4194306, 4194307},
       " \n path[/proc/4194305/task/4194306/stack] stack[]"
       "\n path[/proc/4194305/task/4194307/stack] stack[]"},
      {"ids are printed as unsigned 32-bit decimals",
       -1,
       {7},
       " \n path[/proc/4294967295/task/7/stack] stack[]"},
  };
  for (const Case& c : cases) {
    FakeProcessUtil util;
    util.vecThreads = c.threads;
    // Declared after util, so it is destroyed first and util outlives its use.
    ScopedFacts facts(&util, nullptr);
    EXPECT_EQ(c.expected, vek::CNivexStack::GetNivexStack(c.pid)) << c.label;
  }
}

TEST(NivexStack, NoProcessGivesOneBlank) {
  // No scripted list here: the thread lookup itself has to cope with a pid that does not exist.
  EXPECT_EQ(" ", vek::CNivexStack::GetNivexStack(kNoPid));
}

TEST(NivexStack, EveryThreadOfThisProcessIsListed) {
  // A parked thread: its kernel stack stays put while both reads are made.
  std::mutex lock;
  std::condition_variable wake;
  bool release = false;
  long parkedTid = 0;
  std::thread parked([&] {
    std::unique_lock<std::mutex> guard(lock);
    // The kernel's thread id, because that is what names the directory under /proc/<pid>/task.
    parkedTid = static_cast<long>(syscall(SYS_gettid));
    wake.notify_all();
    wake.wait(guard, [&] { return release; });
  });
  {
    std::unique_lock<std::mutex> guard(lock);
    // The predicate covers a notification sent before this wait began.
    wake.wait(guard, [&] { return parkedTid != 0; });
  }
  // The id becomes visible once the parked thread's wait gives up the mutex, which may be just
  // before it sleeps in the kernel; the pause lets it settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const long pid = getpid();
  std::string text = vek::CNivexStack::GetNivexStack(pid);
  std::vector<long> threads = vek::GetProcessUtil()->GetProcessThreads(pid);
  const std::string parkedPath =
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(parkedTid) + "/stack";
  std::vector<std::string> lines;
  // Reading a kernel stack usually needs privileges; when this fails, only the entries' paths are
  // checked.
  bool readable = vek::CFileUtil::ReadFileLineToList(parkedPath, lines, 2048);
  {
    // The thread is released and joined before the first ASSERT, since a failed ASSERT returns at
    // once and destroying a joinable std::thread ends the process.
    std::lock_guard<std::mutex> guard(lock);
    release = true;
  }
  wake.notify_all();
  parked.join();

  ASSERT_EQ(0u, text.find(" \n path["));
  // At least this thread and the parked one.
  ASSERT_GE(threads.size(), 2u);
  for (long tid : threads) {
    std::string entry =
        "\n path[/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stack] stack[";
    EXPECT_NE(std::string::npos, text.find(entry)) << "thread " << tid;
  }
  if (readable) {
    std::string stack;
    // The lines were split at their breaks, so each gets its "\n" back, the last one included,
    // before the closing bracket.
    for (const auto& line : lines) stack += line + "\n";
    EXPECT_NE(std::string::npos, text.find("\n path[" + parkedPath + "] stack[" + stack + "]"))
        << "the parked thread's stack, line by line";
    EXPECT_FALSE(lines.empty()) << "a readable kernel stack has frames";
  }
}

}  // namespace
