// Test doubles of the monitor tests: a fake clock, scripted process facts, a scripted
// resource-limit util, a sink that records every event, and a monitor driven cycle by cycle.
#pragma once

#include <sys/prctl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ResourceMonitor.h"
#include "vek/OSInfo.h"
#include "vek/ProcessUtil.h"

namespace monitortest {

// Tick and wall clock that move only when told (or when something sleeps on them).
class FakeClock : public vek::IClock {
 public:
  uint64_t TickMs() override { return m_nTickMs.load(); }
  int64_t WallSeconds() override { return m_nWallSeconds.load(); }
  void SleepMs(uint64_t ms) override { Advance(ms / 1000); }

  void SetTickSecond(uint64_t second) { m_nTickMs.store(second * 1000); }
  void SetWallSeconds(int64_t seconds) { m_nWallSeconds.store(seconds); }
  void Advance(uint64_t seconds) {
    m_nTickMs.fetch_add(seconds * 1000);
    m_nWallSeconds.fetch_add(static_cast<int64_t>(seconds));
  }

 private:
  std::atomic<uint64_t> m_nTickMs{0};
  std::atomic<int64_t> m_nWallSeconds{1700000000};
};

// Installs a clock for the lifetime of the guard.
class ScopedClock {
 public:
  explicit ScopedClock(vek::IClock* clock) { vek::SetClock(clock); }
  ~ScopedClock() { vek::SetClock(nullptr); }
};

// Process facts chosen by the test. Each operation records its name in m_vecCalls, so a test
// sees which checks a cycle ran.
class FakeProcessUtil : public vek::CProcessUtil {
 public:
  int GetCurrentPid() override { return nPid; }
  void SetSolarisMode(bool solarisMode) override {
    m_vecCalls.push_back(solarisMode ? "solaris:1" : "solaris:0");
  }
  long GetProcessCpuUsage(long) override {
    m_vecCalls.push_back("cpu");
    return nCpu;
  }
  unsigned int GetProcessCpuTime(unsigned int pid) override {
    auto it = mapProcessCpuTime.find(pid);
    return it == mapProcessCpuTime.end() ? 4294967295u : it->second;
  }
  bool GetProcessIORate(long, ProcessIORate& rate,
                        std::map<std::string, SysIORate>& devices) override {
    m_vecCalls.push_back("io");
    rate = ioRate;
    devices["sda"] = SysIORate();
    return true;
  }
  int GetProcessMemory(long) override {
    m_vecCalls.push_back("mem");
    return nMemKb;
  }
  std::vector<long> GetProcessThreads(long) override {
    m_vecCalls.push_back("threads");
    return vecThreads;
  }
  int GetFdCount() override {
    m_vecCalls.push_back("fd");
    return nFdCount;
  }
  unsigned long GetThreadCpuTime(long, long tid) override {
    auto it = mapThreadCpuTime.find(tid);
    return it == mapThreadCpuTime.end() ? 0 : it->second;
  }

  bool Called(const std::string& name) const {
    for (const auto& call : m_vecCalls) {
      if (call == name) return true;
    }
    return false;
  }

  int nPid = 4242;
  long nCpu = 0;
  int nMemKb = 0;
  int nFdCount = 0;
  ProcessIORate ioRate;
  std::vector<long> vecThreads;
  std::map<long, unsigned long> mapThreadCpuTime;
  std::map<unsigned int, unsigned int> mapProcessCpuTime;
  std::vector<std::string> m_vecCalls;
};

class FakeLimitUtil : public vek::CResourceLimitUtil {
 public:
  bool CheckProcessLimit() override {
    ++nCalls;
    return bResult;
  }
  bool bResult = true;
  int nCalls = 0;
};

// Installs the fakes for the lifetime of the guard; a null limit util means "none".
class ScopedFacts {
 public:
  ScopedFacts(vek::CProcessUtil* util, vek::CResourceLimitUtil* limit) {
    vek::SetProcessUtil(util);
    vek::SetResourceLimitUtil(limit);
  }
  ~ScopedFacts() {
    vek::SetProcessUtil(nullptr);
    vek::SetResourceLimitUtil(nullptr);
  }
};

inline std::string CurrentThreadName() {
  char name[32] = {};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  return name;
}

// One received event.
struct Event {
  std::string strName;   // "OnCpuHigh", ...
  long nValue1 = 0;      // the first numeric argument
  long nValue2 = 0;      // the second numeric argument (thread id, limit, ...)
  std::vector<unsigned int> vecIO;  // OnIOHigh: maxRead, maxWrite, read, write
  std::string strText;   // watcher text or hang report
  std::string strThread; // name of the thread that raised it
};

inline Event MakeEvent(const char* name, long value1 = 0, long value2 = 0) {
  Event event;
  event.strName = name;
  event.nValue1 = value1;
  event.nValue2 = value2;
  return event;
}

class RecordingSink : public IResourceMonitorEvent {
 public:
  void OnCpuHigh(unsigned int cpu) override { Add(MakeEvent("OnCpuHigh", static_cast<long>(cpu))); }
  void OnCpuHighTriggered(long cpu, long threadId) override {
    Add(MakeEvent("OnCpuHighTriggered", cpu, threadId));
  }
  void OnMemoryHigh(unsigned int limitKb) override {
    Add(MakeEvent("OnMemoryHigh", static_cast<long>(limitKb)));
  }
  void OnIOHigh(unsigned int maxRead, unsigned int maxWrite, unsigned int read,
                unsigned int write, const std::string& watcherInfo) override {
    Event event = MakeEvent("OnIOHigh");
    event.vecIO = {maxRead, maxWrite, read, write};
    event.strText = watcherInfo;
    Add(event);
  }
  void OnFdCountHigh(unsigned int fdCount) override {
    Add(MakeEvent("OnFdCountHigh", static_cast<long>(fdCount)));
  }
  void OnThreadHang(unsigned int threadId, const std::string& message) override {
    Event event = MakeEvent("OnThreadHang", static_cast<long>(threadId));
    event.strText = message;
    Add(event);
  }
  void OnCpuLoadHigh(float load) override {
    Event event = MakeEvent("OnCpuLoadHigh");
    event.nValue1 = static_cast<long>(load * 100.0f + 0.5f);  // hundredths
    Add(event);
  }

  std::vector<Event> Events() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_vecEvents;
  }
  std::vector<std::string> Names() const {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<std::string> names;
    for (const auto& event : m_vecEvents) names.push_back(event.strName);
    return names;
  }
  size_t Count(const std::string& name) const {
    std::lock_guard<std::mutex> guard(m_lock);
    size_t n = 0;
    for (const auto& event : m_vecEvents) n += event.strName == name ? 1 : 0;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_vecEvents.clear();
  }

  // Called after each event is recorded, on the thread that raised it.
  std::function<void(const Event&)> fnAfterEvent;

 private:
  void Add(Event event) {
    event.strThread = CurrentThreadName();
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_vecEvents.push_back(event);
    }
    if (fnAfterEvent) fnAfterEvent(event);
  }

  mutable std::mutex m_lock;
  std::vector<Event> m_vecEvents;
};

// A monitor whose thread body does nothing, so that StartMonitor() only stores the sink and the
// test runs the cycles itself on its own thread.
class SteppedMonitor : public CResourceMonitor {
 public:
  void run() override {}
  using CResourceMonitor::CheckCpu;
  using CResourceMonitor::GetHighCpuThread;
  using CResourceMonitor::GetThreadsCpu;
  using CResourceMonitor::MonitorCpu;
  using CResourceMonitor::MonitorCpuLoad;
  using CResourceMonitor::MonitorFdCount;
  using CResourceMonitor::MonitorIO;
  using CResourceMonitor::MonitorMemory;
  using CResourceMonitor::MonitorThreadHang;
  using CResourceMonitor::MonitorWatcherProcess;
  using CResourceMonitor::RunCycle;

  // MonitorOther sees every cycle number the loop reaches.
  void MonitorOther(unsigned long cycle) override { vecOtherCycles.push_back(cycle); }
  std::vector<unsigned long> vecOtherCycles;
};

}  // namespace monitortest
