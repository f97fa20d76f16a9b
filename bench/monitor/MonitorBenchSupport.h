// Set-up shared by the monitor benchmarks: a monitor whose cycles the benchmark runs itself,
// ten watched child processes, and the /proc reads of one cycle done plainly (the floor). The
// fakes are the tests' own (tests/support).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ResourceMonitor.h"
#include "support/FakeProcessFacts.h"
#include "support/RecordingSink.h"
#include "vek/LogMessage.h"
#include "vek/ProcessUtil.h"

namespace monitorbench {

// The thread body does nothing: StartMonitor only stores the sink, and the benchmark calls
// RunCycle, which is everything a cycle does but the one-second sleep.
class BenchMonitor : public CResourceMonitor {
 public:
  void run() override {}
  using CResourceMonitor::RunCycle;
};

// Sleeping children to watch; killed and reaped at the end.
class Children {
 public:
  explicit Children(int count) {
    for (int i = 0; i < count; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        for (;;) pause();
      }
      if (pid > 0) m_vecPids.push_back(pid);
    }
  }
  ~Children() {
    for (pid_t pid : m_vecPids) kill(pid, SIGKILL);
    for (pid_t pid : m_vecPids) waitpid(pid, nullptr, 0);
  }
  std::map<unsigned int, std::string> Watched() const {
    std::map<unsigned int, std::string> watched;
    for (pid_t pid : m_vecPids) {
      watched[static_cast<unsigned int>(pid)] = "child" + std::to_string(pid);
    }
    return watched;
  }

 private:
  std::vector<pid_t> m_vecPids;
};

// busy: every cycle breaches the CPU limit (two events and the thread snapshot or the
// busiest-thread search every fifth cycle, with their log lines). Otherwise no sample reaches
// a limit.
inline void Configure(BenchMonitor& monitor, const Children& children, bool busy) {
  monitor.SetMonitorIOEnable(true);
  monitor.SetMaxCpuLoad(1000);  // the load file is read, no breach
  monitor.SetMaxCpu(busy ? 10 : 100000);
  monitor.SetWatcherProcess(children.Watched());
  for (unsigned int id = 1; id <= 8; ++id) {
    monitor.SetThreadHeartbeat(id, "worker" + std::to_string(id), 3600);
  }
}

// The set-up of one run: the watched children, the monitor configured by Configure, started on
// a sink that counts its events (tests/support/RecordingSink.h), and, when busy, the real process
// facts except that the CPU usage, read for real, is reported as at least 100 % (the fake of
// tests/support/FakeProcessFacts.h). Cycles run back to back are microseconds apart, far below
// the 10 ms resolution of the CPU counters, so a real reading is mostly 0; the floor keeps the
// breach path busy every cycle. Stopped, with the real facts back, at its end.
class BenchRun {
 public:
  explicit BenchRun(bool busy, bool solaris = false)
      : m_breaching(nivextest::FakeProcessUtil::EKind::kRealRest), m_children(10) {
    m_breaching.RecordCalls(false);
    m_breaching.nCpuAtLeast = 100;
    if (busy) vek::SetProcessUtil(&m_breaching);
    sink.KeepEvents(false);
    Configure(monitor, m_children, busy);
    monitor.SetCpuSolarisMode(solaris);
    monitor.StartMonitor(&sink);
  }
  ~BenchRun() {
    monitor.StopMonitor();
    vek::SetProcessUtil(nullptr);
  }
  BenchRun(const BenchRun&) = delete;
  BenchRun& operator=(const BenchRun&) = delete;

  nivextest::RecordingSink sink;
  BenchMonitor monitor;

 private:
  nivextest::FakeProcessUtil m_breaching;
  Children m_children;
};

// Log records go to a file at level 4, as in a deployment, not to the terminal.
inline void LogToFile(const std::string& path) {
  vek::CLogMessage::GetInstance()->SetStderrLevel(0);
  vek::CLogMessage::GetInstance()->SetLogFile(path, 4);
}

// The files of one cycle, read whole with open/read/close and nothing parsed.
class RawProcReads {
 public:
  explicit RawProcReads(const std::map<unsigned int, std::string>& watched) {
    std::string self = "/proc/" + std::to_string(getpid());
    m_strStat = self + "/stat";
    m_strIo = self + "/io";
    m_strStatm = self + "/statm";
    m_strFd = self + "/fd";
    for (const auto& entry : watched) {
      m_vecWatched.push_back("/proc/" + std::to_string(entry.first) + "/stat");
    }
  }
  // Returns the bytes read, so the work cannot be optimised away.
  size_t Cycle(unsigned long cycle) {
    size_t bytes = 0;
    if (cycle % 2 == 1) bytes += Read(m_strStatm.c_str());
    bytes += Read(m_strStat.c_str());
    for (const std::string& path : m_vecWatched) bytes += Read(path.c_str());
    bytes += Read(m_strIo.c_str());
    bytes += Read("/proc/diskstats");
    if (cycle % 30 == 0) {
      bytes += Read("/proc/loadavg");
      if (DIR* dir = opendir(m_strFd.c_str())) {
        while (readdir(dir) != nullptr) ++bytes;
        closedir(dir);
      }
    }
    return bytes;
  }

 private:
  static size_t Read(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[4096];
    size_t total = 0;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) total += static_cast<size_t>(n);
    close(fd);
    return total;
  }

  std::string m_strStat, m_strIo, m_strStatm, m_strFd;
  std::vector<std::string> m_vecWatched;
};

inline long VmRssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace monitorbench
