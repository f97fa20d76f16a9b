// The cgroup (version 2) limits that the monitor honours: the CPU quota ("cpu.max"), which the
// Solaris-mode percentages and the load per CPU share out over, and the memory limit
// ("memory.max"), which nivexctl monitor shows beside its own.
//
// A machine gives a test a cgroup with those controllers only when its cgroup2 hierarchy offers
// them, so the readers run twice: on file trees laid out like a cgroup2 mount (always), and in a
// real temporary group with a real quota (where the machine allows it; skipped with the reason
// otherwise).
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CgroupTestSupport.h"
#include "ResourceStatistics.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "vek/ProcessUtil.h"

namespace {

using nivextest::ChildProcess;
using vekutiltest::Cgroup2Mount;
using vekutiltest::ReadText;

double OnlineCpus() { return static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN)); }

// A file tree standing in for the hierarchy: "fs/..." is the mount, "cgroup" names the group.
class CgroupTreeTest : public ::testing::Test {
 protected:
  ~CgroupTreeTest() override { vek::SetCgroupPaths("", ""); }

  void Use(const std::string& cgroup,
           const std::vector<std::pair<std::string, std::string>>& files) {
    std::string root = m_dir.Path() + "/tree" + std::to_string(m_nTree++);
    ::mkdir(root.c_str(), 0755);
    ::mkdir((root + "/fs").c_str(), 0755);
    std::string name = root.substr(m_dir.Path().size() + 1);
    m_dir.Write(name + "/cgroup", cgroup);
    for (const auto& file : files) m_dir.Write(name + "/fs/" + file.first, file.second);
    vek::SetCgroupPaths(root + "/fs", root + "/cgroup");
  }

  nivextest::TempDir m_dir;
  int m_nTree = 0;
};

TEST_F(CgroupTreeTest, LimitsAreTheTightestAlongThePathToTheRoot) {
  const double online = OnlineCpus();
  struct Case {
    const char* label;
    const char* cgroup;
    std::vector<std::pair<std::string, std::string>> files;
    double cpus;  // before the cap at the online CPUs
    uint64_t memoryKb;
  };
  const Case cases[] = {
      // Quotas and limits set above the process's own group bind it.
      {"set on the parent",
       "0::/agent/worker\n",
       {{"agent/cpu.max", "300000 100000\n"},
        {"agent/worker/cpu.max", "max 100000\n"},
        {"agent/memory.max", "134217728\n"},
        {"agent/worker/memory.max", "max\n"}},
       3.0,
       131072},
      {"tighter below",
       "0::/agent/worker\n",
       {{"agent/cpu.max", "400000 100000\n"},
        {"agent/worker/cpu.max", "200000 100000\n"},
        {"agent/memory.max", "max\n"},
        {"agent/worker/memory.max", "67108864\n"}},
       2.0,
       65536},
      // A container sees its own group as the root of the hierarchy.
      {"on the root",
       "0::/\n",
       {{"cpu.max", "250000 100000\n"}, {"memory.max", "1048576\n"}},
       2.5,
       1024},
      {"version 1 lines before the version 2 line",
       "12:pids:/a\n4:memory:/a\n0::/agent\n",
       {{"agent/cpu.max", "200000 50000\n"}},
       4.0,
       0},
      // Fractions stay fractions; less than a CPU counts as one, less than a KB as one KB.
      {"fraction",
       "0::/a\n",
       {{"a/cpu.max", "150000 100000\n"}, {"a/memory.max", "1000\n"}},
       1.5,
       1},
      {"below one CPU", "0::/a\n", {{"a/cpu.max", "50000 100000\n"}}, 1.0, 0},
      // Nothing that applies.
      {"no limits",
       "0::/a\n",
       {{"a/cpu.max", "max 100000\n"}, {"a/memory.max", "max\n"}},
       online,
       0},
      {"version 1 only", "4:memory:/a\n1:cpu:/a\n", {{"a/cpu.max", "100000 100000\n"}}, online, 0},
      {"group outside the namespace",
       "0::/../other\n",
       {{"cpu.max", "100000 100000\n"}},
       online,
       0},
      {"unreadable values",
       "0::/a\n",
       {{"a/cpu.max", "lots\n"}, {"a/memory.max", "\n"}},
       online,
       0},
      {"period of zero", "0::/a\n", {{"a/cpu.max", "100000 0\n"}}, online, 0},
  };
  for (const Case& c : cases) {
    Use(c.cgroup, c.files);
    EXPECT_DOUBLE_EQ(std::min(online, c.cpus), vek::GetCpuCapacity()) << c.label;
    EXPECT_EQ(c.memoryKb, vek::GetCgroupMemoryMaxKb()) << c.label;
  }
  vek::SetCgroupPaths(m_dir.Path() + "/missing", m_dir.Path() + "/missing/cgroup");
  EXPECT_DOUBLE_EQ(online, vek::GetCpuCapacity()) << "no hierarchy";
  EXPECT_EQ(0u, vek::GetCgroupMemoryMaxKb()) << "no hierarchy";
}

// A child keeps one CPU busy; under a quota of two CPUs its Solaris-mode share is half of that,
// not a fifteenth on a machine of fifteen.
TEST_F(CgroupTreeTest, SolarisModeSharesOutOverTheQuota) {
  if (OnlineCpus() < 3) GTEST_SKIP() << "a quota of two CPUs needs a machine of three or more";
  Use("0::/agent\n", {{"agent/cpu.max", "200000 100000\n"}});
  ChildProcess child(ChildProcess::Kind::kSpin);
  ASSERT_GT(child.Pid(), 0);
  vek::CProcessUtil* util = vek::GetProcessUtil();
  util->SetSolarisMode(false);
  util->GetProcessCpuUsage(child.Pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  long oneCpu = util->GetProcessCpuUsage(child.Pid());
  util->SetSolarisMode(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  long solaris = util->GetProcessCpuUsage(child.Pid());
  util->SetSolarisMode(false);
  ASSERT_GE(oneCpu, 50) << "the child spins";
  EXPECT_NEAR(static_cast<double>(oneCpu) / 2.0, static_cast<double>(solaris), 15.0)
      << "one busy CPU of two: " << oneCpu << " % of one CPU";
}

// A load of 6.00 under a quota of three CPUs is 2.00 per CPU, also for a thread pinned to one.
TEST_F(CgroupTreeTest, LoadPerCpuOfAPinnedThreadUnderAQuota) {
  if (OnlineCpus() < 3) GTEST_SKIP() << "a quota of three CPUs needs a machine of three or more";
  Use("0::/agent\n", {{"agent/cpu.max", "300000 100000\n"}});
  CResourceStatistics stats;
  stats.AddCpuLoad(6.0f);
  ResourceMonitorInfo info;
  std::thread pinned([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    stats.FetchResourceMonitorInfo(info);
  });
  pinned.join();
  EXPECT_FLOAT_EQ(6.0f, info.fAvgCpuLoad);
  EXPECT_FLOAT_EQ(2.0f, info.fAvgCpuLoadPerCpu);
}

bool WriteText(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

bool HasWord(const std::string& text, const std::string& word) {
  std::istringstream words(text);
  std::string w;
  while (words >> w) {
    if (w == word) return true;
  }
  return false;
}

// A real group with a quota of two CPUs and a memory.max of 64 MB, made below the root of the
// hierarchy and removed again; a forked child moves itself into it.
class RealCgroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string mount = Cgroup2Mount();
    if (mount.empty()) GTEST_SKIP() << "no cgroup2 hierarchy is mounted";
    std::string controllers = ReadText(mount + "/cgroup.controllers");
    for (const char* controller : {"cpu", "memory"}) {
      if (!HasWord(controllers, controller)) {
        GTEST_SKIP() << "the cgroup2 hierarchy at " << mount << " offers no " << controller
                     << " controller (cgroup.controllers: \"" << TrimEnd(controllers)
                     << "\"): no group with a cpu.max or a memory.max can be made here";
      }
    }
    m_strSubtree = mount + "/cgroup.subtree_control";
    for (const char* controller : {"cpu", "memory"}) {
      if (HasWord(ReadText(m_strSubtree), controller)) continue;
      if (!WriteText(m_strSubtree, std::string("+") + controller)) {
        GTEST_SKIP() << "cannot enable the " << controller << " controller in " << m_strSubtree
                     << ": " << std::strerror(errno);
      }
      m_vecEnabled.push_back(controller);
    }
    m_strGroup = mount + "/nivex-limits-" + std::to_string(::getpid());
    if (::mkdir(m_strGroup.c_str(), 0755) != 0) {
      std::string reason = std::strerror(errno);
      m_strGroup.clear();
      GTEST_SKIP() << "cannot create a group below " << mount << ": " << reason;
    }
    ASSERT_TRUE(WriteText(m_strGroup + "/cpu.max", "200000 100000"));
    ASSERT_TRUE(WriteText(m_strGroup + "/memory.max", "67108864"));
    // The root of the hierarchy the test sees may be a container's group with limits of its own.
    m_dCpus = std::min(OnlineCpus(), 2.0);
    unsigned long long quota = 0;
    unsigned long long period = 0;
    if (std::sscanf(ReadText(mount + "/cpu.max").c_str(), "%llu %llu", &quota, &period) == 2 &&
        period != 0) {
      m_dCpus = std::min(m_dCpus, std::max(1.0, static_cast<double>(quota) / period));
    }
    m_nMemoryKb = 65536;
    unsigned long long bytes = 0;
    if (std::sscanf(ReadText(mount + "/memory.max").c_str(), "%llu", &bytes) == 1) {
      m_nMemoryKb = std::min<uint64_t>(m_nMemoryKb, bytes / 1024);
    }
  }
  void TearDown() override {
    if (!m_strGroup.empty()) {
      for (int attempt = 0; attempt < 50 && ::rmdir(m_strGroup.c_str()) != 0; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_NE(0, ::access(m_strGroup.c_str(), F_OK)) << "the group " << m_strGroup << " stays";
    }
    for (const std::string& controller : m_vecEnabled) WriteText(m_strSubtree, "-" + controller);
  }
  static std::string TrimEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  std::string m_strSubtree;
  std::vector<std::string> m_vecEnabled;  // controllers this test enabled, to switch off again
  std::string m_strGroup;
  double m_dCpus = 0.0;
  uint64_t m_nMemoryKb = 0;
};

TEST_F(RealCgroupTest, QuotaAndMemoryMaxOfTheGroupApply) {
  pid_t child = ::fork();
  if (child == 0) {
    int code = 0;
    if (!WriteText(m_strGroup + "/cgroup.procs", "0")) ::_exit(64);
    if (vek::GetCpuCapacity() == m_dCpus) code |= 1;
    if (vek::GetCgroupMemoryMaxKb() == m_nMemoryKb) code |= 2;
    CResourceStatistics stats;
    stats.AddCpuLoad(6.0f);
    ResourceMonitorInfo info;
    stats.FetchResourceMonitorInfo(info);
    if (info.fAvgCpuLoadPerCpu == 6.0f / static_cast<float>(m_dCpus)) code |= 4;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(7, WEXITSTATUS(status))
      << "1: " << m_dCpus << " CPUs, 2: " << m_nMemoryKb << " KB, 4: the load per CPU; 64: the "
      << "child could not join the group";
}

#ifdef NIVEXCTL_PATH
// Runs argv in a child moved into group first; returns its exit status (-1 when it could not
// run) and what it printed.
int RunInGroup(const std::string& group, const std::vector<std::string>& argv, std::string& out) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    if (!WriteText(group + "/cgroup.procs", "0")) ::_exit(120);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(121);
  }
  ::close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(RealCgroupTest, NivexctlMonitorShowsMemoryMaxBesideTheLimit) {
  struct Case {
    const char* maxMem;
    bool shown;
  };
  const std::string note = "(cgroup memory.max " + std::to_string(m_nMemoryKb / 1024) + " MB)";
  for (const Case& c : {Case{"200", true}, Case{"32", false}}) {
    std::string out;
    int status = RunInGroup(
        m_strGroup, {NIVEXCTL_PATH, "monitor", "--duration", "1", "--max-mem", c.maxMem}, out);
    ASSERT_EQ(0, status) << out;
    std::string expected = std::string("memory limit ") + c.maxMem + " MB";
    EXPECT_NE(std::string::npos, out.find(expected)) << out;
    EXPECT_EQ(c.shown, out.find(expected + " " + note) != std::string::npos) << out;
  }
}
#endif

}  // namespace
