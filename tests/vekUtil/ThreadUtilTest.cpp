/*
 * Exercises the start, stop and restart cycle of vek::CThreadUtil through small subclasses whose
 * run() records what happened in atomics. The test thread starts them, polls those atomics with a
 * time limit, and then stops them. Ending the body is the subclass's own job, so a looping one
 * needs its flag set before stopThread is called. Further cases cover a stop from inside the
 * thread, an exception that leaves run(), and the length of thread names.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "vek/ThreadUtil.h"

namespace {

// Waits, bounded, for a condition another thread makes true.
template <class Pred>
bool WaitFor(Pred pred) {
  // Up to 5000 sleeps of 1 ms, so a condition that stays false fails the test after some seconds
  // instead of hanging it.
  for (int i = 0; i < 5000 && !pred(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return pred();
}

class LoopThread : public vek::CThreadUtil {
 public:
  void run() override {
    // Counted before the flag is looked at, so a run that is told to stop at once still counts.
    m_nRuns.fetch_add(1);
    while (!m_bStop.load()) {
      m_nLoops.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::atomic<bool> m_bStop{false};
  std::atomic<int> m_nRuns{0};
  std::atomic<long> m_nLoops{0};
};

TEST(ThreadUtilTest, StartStopAndRestart) {
  LoopThread thread;
  EXPECT_FALSE(thread.IsThreadRunning());
  EXPECT_TRUE(thread.stopThread());  // never started: nothing to wait for
  ASSERT_TRUE(thread.startThread());
  EXPECT_TRUE(thread.IsThreadRunning());
  EXPECT_FALSE(thread.startThread());  // already runs
  ASSERT_TRUE(WaitFor([&] { return thread.m_nLoops.load() > 0; }));
  thread.m_bStop = true;
  EXPECT_TRUE(thread.stopThread());
  EXPECT_FALSE(thread.IsThreadRunning());

  // Cleared before the restart, or the new run could leave its loop at once.
  thread.m_bStop = false;
  ASSERT_TRUE(thread.startThread());
  // May be set before the new thread reaches its loop; the run count still comes to 2.
  thread.m_bStop = true;
  EXPECT_TRUE(thread.stopThread());
  EXPECT_EQ(thread.m_nRuns.load(), 2);
}

TEST(ThreadUtilTest, RunThatReturnsEndsTheRunningState) {
  struct Once : vek::CThreadUtil {
    void run() override { m_nRuns.fetch_add(1); }
    std::atomic<int> m_nRuns{0};
  } once;
  ASSERT_TRUE(once.startThread());
  ASSERT_TRUE(WaitFor([&] { return !once.IsThreadRunning(); }));
  // Started again without a stop in between: the finished thread is collected.
  ASSERT_TRUE(once.startThread());
  EXPECT_TRUE(once.stopThread());
  EXPECT_EQ(once.m_nRuns.load(), 2);
}

TEST(ThreadUtilTest, StopFromTheThreadItselfFails) {
  struct SelfStop : vek::CThreadUtil {
    // -1 means that run() has no answer yet, so the test thread can tell a refused stop (0) from
    // one not tried.
    void run() override { m_nResult = stopThread() ? 1 : 0; }
    std::atomic<int> m_nResult{-1};
  } self;
  ASSERT_TRUE(self.startThread());
  ASSERT_TRUE(WaitFor([&] { return self.m_nResult.load() != -1; }));
  EXPECT_EQ(self.m_nResult.load(), 0);
  EXPECT_TRUE(self.stopThread());
}

TEST(ThreadUtilTest, AnExceptionInRunIsContainedAndLogged) {
  nivextest::LogCapture capture;
  struct Thrower : vek::CThreadUtil {
    void run() override { throw std::runtime_error("boom"); }
  } thrower;
  ASSERT_TRUE(thrower.startThread());
  // The wait for the thread's end comes before the log is checked, so the message is already
  // written by then.
  EXPECT_TRUE(thrower.stopThread());
  EXPECT_FALSE(thrower.IsThreadRunning());
  EXPECT_TRUE(capture.Has(vek::VEK_LOG_ERROR, "thread body ended by an exception: boom"));
}

// Linux keeps 16 bytes for a thread name including the closing NUL, which leaves 15 characters.
TEST(ThreadUtilTest, SetThreadNameKeepsFifteenCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"Monitor", "Monitor"},
      {"ExactlyFifteen!", "ExactlyFifteen!"},
      {"AVeryLongThreadNameIndeed", "AVeryLongThread"},
  };
  for (const auto& c : cases) {
    std::string comm;
    // A thread of its own takes the name, so the test thread keeps its name. The join below makes
    // comm ready to read.
    std::thread named([&] {
      vek::CThreadUtil::SetThreadName(c.first);
      const long tid = ::syscall(SYS_gettid);
      comm = nivextest::TempDir::Read("/proc/self/task/" + std::to_string(tid) + "/comm");
    });
    named.join();
    EXPECT_EQ(comm, c.second + "\n");
  }
}

}  // namespace
