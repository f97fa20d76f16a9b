// The real process facts against /proc: a child whose CPU and memory the test controls, this
// process's threads and descriptors, and IO counters.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CgroupTestSupport.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "vek/ProcessUtil.h"

namespace {

using nivextest::ChildProcess;
using vekutiltest::ReadText;

// utime + stime of a process in clock ticks, parsed after the name the test gave the child.
uint64_t StatTicks(pid_t pid) {
  std::string text = ReadText("/proc/" + std::to_string(pid) + "/stat");
  // The command name in /proc/PID/stat may itself hold blanks and parentheses, so the cut goes
  // after the last ')'. Adding 2 steps over ") " and lands on the state letter, which is field 3.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  uint64_t utime = 0;
  uint64_t stime = 0;
  // n follows the field numbers of proc(5), starting at 3 because the pid and the name are already
  // cut off. Field 14 is utime and field 15 stime.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stoull(field);
    if (n == 15) stime = std::stoull(field);
  }
  return utime + stime;
}

// A clock that setting the wall time cannot move, so the difference of two readings is a true
// interval.
double BootSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

uint64_t VmRssKb(pid_t pid) {
  std::istringstream lines(ReadText("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(lines, line)) {
    // rfind with position 0 is a prefix test. For "VmRSS:   20480 kB" the substring from 6 starts
    // at the blanks, which stoull skips, and it stops at " kB", giving 20480.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  // Reached when the status text has no VmRSS line.
  return 0;
}

// The kernel's thread id, the number used under /proc/PID/task. std::thread::id does not give it.
long Gettid() { return static_cast<long>(syscall(SYS_gettid)); }

// The parent asks for its pid before forking, so a value remembered from that call would show up
// in the child as the parent's pid and differ from getpid().
TEST(ProcessUtil, CurrentPidIsNotCached) {
  EXPECT_EQ(getpid(), vek::GetProcessUtil()->GetCurrentPid());
  pid_t child = fork();
  // The child reports through its exit code. _exit skips the exit handlers and the stdio flush, so
  // test output buffered before the fork is not printed twice.
  if (child == 0) _exit(vek::GetProcessUtil()->GetCurrentPid() == getpid() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// One spinning child, measured over one second both ways.
TEST(ProcessUtil, CpuUsageOfASpinningChildMatchesProcDeltas) {
  ChildProcess child(ChildProcess::Kind::kSpin);
  ASSERT_GT(child.Pid(), 0);
  vek::CProcessUtil* util = vek::GetProcessUtil();
  const long hz = sysconf(_SC_CLK_TCK);
  // Solaris mode shares out over the CPUs the process can use (all online ones, or fewer under
  // a cgroup quota); the test's child is in the same group.
  const double cpus = vek::GetCpuCapacity();
  // The capacity becomes a divisor below, so its range is settled before the measurement starts.
  ASSERT_GE(cpus, 1.0);
  ASSERT_LE(cpus, static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN)));
  for (bool solaris : {false, true}) {
    util->SetSolarisMode(solaris);
    // This call sets the starting point, so the call after the sleep covers about the same second
    // as the tick readings.
    ASSERT_GE(util->GetProcessCpuUsage(child.Pid()), 0);
    uint64_t ticks0 = StatTicks(child.Pid());
    double time0 = BootSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Both ends of the interval are read in the same order, usage first and then ticks and clock,
    // which keeps the two windows nearly the same length.
    long usage = util->GetProcessCpuUsage(child.Pid());
    uint64_t ticks1 = StatTicks(child.Pid());
    double time1 = BootSeconds();
    // With 100 ticks per second, 100 ticks gained in 1.0 s give 100 / 100 * 100 / 1.0 = 100
    // percent, one full CPU. In Solaris mode with 4 CPUs that becomes 25.
    double expected =
        static_cast<double>(ticks1 - ticks0) / static_cast<double>(hz) * 100.0 / (time1 - time0);
    if (solaris) expected /= cpus;
    // The 10 points absorb whole-tick counting, the whole-number usage and the small offset
    // between the two windows.
    EXPECT_NEAR(expected, static_cast<double>(usage), 10.0) << "solaris " << solaris;
    // The floor applies to the undivided figure only: on 8 CPUs a full spinner shows 12 percent in
    // Solaris mode and would fall below 20.
    if (!solaris) {
      EXPECT_GE(usage, 20) << "the child spins";
    }
  }
  // Later tests in this process get their util from the same call, so the mode goes back to the
  // plain one.
  util->SetSolarisMode(false);
}

TEST(ProcessUtil, FirstReadingIsTheMeanSinceStartAndBadPidsFail) {
  ChildProcess child(ChildProcess::Kind::kSleep);
  ASSERT_GT(child.Pid(), 0);
  EXPECT_EQ(0, vek::GetProcessUtil()->GetProcessCpuUsage(child.Pid())) << "a sleeper uses none";
  EXPECT_EQ(-1, vek::GetProcessUtil()->GetProcessCpuUsage(0));
  EXPECT_EQ(-1, vek::GetProcessUtil()->GetProcessCpuUsage(-5));
  // Linux caps pid_max at 4194304 (2^22), so one more can belong to no process or thread. The
  // tests below use the same number for a missing target.
  EXPECT_EQ(-1, vek::GetProcessUtil()->GetProcessCpuUsage(4194305));  // above any pid_max
}

// The child's name contains ") (" and a blank. A parser that stops at the first ')' or simply
// counts blanks would read the wrong fields as CPU time.
TEST(ProcessUtil, CpuTimeCountsAfterANameWithBlanksAndParentheses) {
  ChildProcess child(ChildProcess::Kind::kSpin, 0, "a) (b c");
  ASSERT_GT(child.Pid(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  unsigned int ms = vek::GetProcessUtil()->GetProcessCpuTime(child.Pid());
  // Read after the util's value, so it can only be equal or higher. That is why the upper bound
  // below needs no slack.
  uint64_t ticksAfter = StatTicks(child.Pid());
  // 4294967295 is -1 as a 32-bit unsigned int, the result for a process that cannot be read.
  ASSERT_NE(4294967295u, ms);
  EXPECT_GT(ms, 0u);
  EXPECT_LE(ms, ticksAfter * 1000 / sysconf(_SC_CLK_TCK));
  // The child keeps spinning between the two readings, and 100 ms covers that gap.
  EXPECT_GE(ms + 100, ticksAfter * 1000 / sysconf(_SC_CLK_TCK));
  EXPECT_EQ(4294967295u, vek::GetProcessUtil()->GetProcessCpuTime(4194305u)) << "no process";
}

TEST(ProcessUtil, MemoryIsVmRss) {
  ChildProcess child(ChildProcess::Kind::kSleep, 20 * 1024);
  ASSERT_GT(child.Pid(), 0);
  int kb = vek::GetProcessUtil()->GetProcessMemory(child.Pid());
  // Exact equality works because the child sleeps and its resident size stays put between the two
  // reads.
  EXPECT_EQ(VmRssKb(child.Pid()), static_cast<uint64_t>(kb));
  EXPECT_GE(kb, 20 * 1024);
  // This process moves a little between the two reads.
  EXPECT_NEAR(static_cast<double>(VmRssKb(getpid())),
              static_cast<double>(vek::GetProcessUtil()->GetProcessMemory(getpid())), 512.0);
  // A missing process gives 0 here, not the -1 that the CPU usage call returns.
  EXPECT_EQ(0, vek::GetProcessUtil()->GetProcessMemory(4194305));
}

TEST(ProcessUtil, ThreadsAndThreadCpuTime) {
  std::atomic<long> spinnerTid{0};
  std::atomic<bool> spun{false};
  std::atomic<bool> stop{false};
  // The spinner counts its own CPU time, not the wall clock: on a loaded machine 300 ms of
  // wall time may hold far less CPU.
  std::thread spinner([&] {
    spinnerTid.store(Gettid());
    timespec cpu{};
    while (!stop.load()) {
      if (!spun.load() && clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) == 0 &&
          cpu.tv_sec * 1000 + cpu.tv_nsec / 1000000 >= 300) {
        spun.store(true);
      }
    }
  });
  while (!spun.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<long> threads = vek::GetProcessUtil()->GetProcessThreads(getpid());
  unsigned long spinnerMs = vek::CThreadInfo::GetTreadCpuTime(getpid(), spinnerTid.load());
  unsigned long mainMs = vek::CThreadInfo::GetTreadCpuTime(getpid(), Gettid());
  stop.store(true);
  spinner.join();

  EXPECT_TRUE(std::is_sorted(threads.begin(), threads.end()));
  EXPECT_NE(threads.end(), std::find(threads.begin(), threads.end(), Gettid()));
  EXPECT_NE(threads.end(), std::find(threads.begin(), threads.end(), spinnerTid.load()));
  // The kernel's figure is in clock ticks (10 ms), so it may lag the thread's own clock by one.
  EXPECT_GE(spinnerMs, 290u) << "300 ms of the spinner's CPU time";
  EXPECT_LT(mainMs, spinnerMs);
  EXPECT_EQ(0u, vek::CThreadInfo::GetTreadCpuTime(getpid(), 4194305));
  EXPECT_TRUE(vek::GetProcessUtil()->GetProcessThreads(4194305).empty());
}

TEST(ProcessUtil, DescriptorCount) {
  // Only differences between counts are compared, so a descriptor that the counting itself might
  // hold open cancels out.
  int before = vek::GetProcessUtil()->GetFdCount();
  int fds[3];
  for (int& fd : fds) fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int during = vek::GetProcessUtil()->GetFdCount();
  for (int fd : fds) close(fd);
  EXPECT_EQ(before + 3, during);
  EXPECT_EQ(before, vek::GetProcessUtil()->GetFdCount());
}

TEST(ProcessUtil, IoRatesOfThisProcessAndItsDisks) {
  nivextest::TempDir dir;
  vek::CProcessUtil* util = vek::GetProcessUtil();
  ProcessIORate rate;
  std::map<std::string, SysIORate> devices;
  // The first reading gives the second one something to measure from. Its own rates are not
  // checked.
  ASSERT_TRUE(util->GetProcessIORate(getpid(), rate, devices));
  // 4 MiB written and flushed: the storage layer counts them as this process's writes.
  std::string data(4 * 1024 * 1024, 'x');
  int fd = open(dir.File("io.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(static_cast<ssize_t>(data.size()), write(fd, data.data(), data.size()));
  // Without the flush the 4 MiB could still sit in the page cache at the second reading.
  fsync(fd);
  close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Drops the entries of the first reading, so the loop below checks only what the second call put
  // in.
  devices.clear();
  ASSERT_TRUE(util->GetProcessIORate(getpid(), rate, devices));
  EXPECT_GT(rate.nWrite, 0u);
  for (const auto& entry : devices) {
    struct stat st {};
    std::string sysName = entry.first;
    // sysfs writes a '/' in a device name as '!', as in "cciss/c0d0" and /sys/block/cciss!c0d0.
    // Partitions sit below their disk and not directly in /sys/block, so stat succeeds only for a
    // whole disk.
    std::replace(sysName.begin(), sysName.end(), '/', '!');
    EXPECT_EQ(0, stat(("/sys/block/" + sysName).c_str(), &st)) << entry.first << " is a whole disk";
    // Each rate is truncated on its own.
    EXPECT_NEAR(static_cast<double>(entry.second.nReadRate + entry.second.nWriteRate),
                static_cast<double>(entry.second.nRate), 1.0);
    EXPECT_LE(entry.second.nBusy, 100u);
  }
  ProcessIORate untouched;
  // A marker value that shows a failed call leaves the caller's record as it was.
  untouched.nRead = 7;
  EXPECT_FALSE(util->GetProcessIORate(4194305, untouched, devices));
  EXPECT_EQ(7u, untouched.nRead);
}

}  // namespace
