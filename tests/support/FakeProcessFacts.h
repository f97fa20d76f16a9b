// Test helper: the one fake source of process facts (vek::CProcessUtil) and of the resource-limit
// check (vek::CResourceLimitUtil), behind the utility library's seams (vek::SetProcessUtil,
// vek::SetResourceLimitUtil, vek/ProcessUtil.h), for the tests and the benchmarks.
//
// Each fact the test sets (the std::optional members, the per-thread and per-process maps) is
// answered as set. A fact left unset answers by the fake's kind: kScripted gives a neutral value
// (0, nothing, "no reading"), so a test steers a monitor cycle completely; kRealRest reads it
// from /proc through the real util, so a test or a benchmark changes only what it must (a
// greedy process, a CPU reading that always breaches). nCpuAtLeast raises every CPU reading to
// at least that figure (a failed reading, -1, stays one). Each operation notes its name in Calls()
// (unless RecordCalls(false)), so a test sees which checks a cycle ran. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vek/ProcessUtil.h"

namespace nivextest {

class FakeProcessUtil : public vek::CProcessUtil {
 public:
  enum class EKind { kScripted, kRealRest };

  explicit FakeProcessUtil(EKind kind = EKind::kScripted) : m_eKind(kind) {}

  int GetCurrentPid() override {
    if (nPid) return *nPid;
    return Real() ? vek::CProcessUtil::GetCurrentPid() : 4242;
  }
  void SetSolarisMode(bool solarisMode) override {
    Note(solarisMode ? "solaris:1" : "solaris:0");
    if (Real()) vek::CProcessUtil::SetSolarisMode(solarisMode);
  }
  long GetProcessCpuUsage(long pid) override {
    Note("cpu");
    long cpu = nCpu ? *nCpu : (Real() ? vek::CProcessUtil::GetProcessCpuUsage(pid) : 0);
    return cpu >= 0 && cpu < nCpuAtLeast ? nCpuAtLeast : cpu;
  }
  unsigned int GetProcessCpuTime(unsigned int pid) override {
    auto it = mapProcessCpuTime.find(pid);
    if (it != mapProcessCpuTime.end()) return it->second;
    return Real() ? vek::CProcessUtil::GetProcessCpuTime(pid) : 4294967295u;
  }
  bool GetProcessIORate(long pid, ProcessIORate& rate,
                        std::map<std::string, SysIORate>& devices) override {
    Note("io");
    if (!ioRate && Real()) return vek::CProcessUtil::GetProcessIORate(pid, rate, devices);
    rate = ioRate ? *ioRate : ProcessIORate();
    devices["sda"] = SysIORate();
    return true;
  }
  int GetProcessMemory(long pid) override {
    Note("mem");
    if (nMemKb) return *nMemKb;
    return Real() ? vek::CProcessUtil::GetProcessMemory(pid) : 0;
  }
  std::vector<long> GetProcessThreads(long pid) override {
    Note("threads");
    if (vecThreads) return *vecThreads;
    return Real() ? vek::CProcessUtil::GetProcessThreads(pid) : std::vector<long>();
  }
  int GetFdCount() override {
    Note("fd");
    if (nFdCount) return *nFdCount;
    return Real() ? vek::CProcessUtil::GetFdCount() : 0;
  }
  unsigned long GetThreadCpuTime(long pid, long tid) override {
    auto it = mapThreadCpuTime.find(tid);
    if (it != mapThreadCpuTime.end()) return it->second;
    return Real() ? vek::CProcessUtil::GetThreadCpuTime(pid, tid) : 0;
  }

  void RecordCalls(bool record) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_bRecord = record;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_vecCalls;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_vecCalls.clear();
  }
  bool Called(const std::string& name) const {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& call : m_vecCalls) {
      if (call == name) return true;
    }
    return false;
  }

  // Set these before the fake is installed (or while nothing reads it).
  std::optional<int> nPid;
  std::optional<long> nCpu;
  std::optional<int> nMemKb;
  std::optional<int> nFdCount;
  std::optional<ProcessIORate> ioRate;
  std::optional<std::vector<long>> vecThreads;
  std::map<long, unsigned long> mapThreadCpuTime;          // by thread id
  std::map<unsigned int, unsigned int> mapProcessCpuTime;  // by pid
  long nCpuAtLeast = 0;

 private:
  bool Real() const { return m_eKind == EKind::kRealRest; }
  void Note(const char* name) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_bRecord) m_vecCalls.push_back(name);
  }

  const EKind m_eKind;
  mutable std::mutex m_lock;
  bool m_bRecord = true;                // guarded by m_lock
  std::vector<std::string> m_vecCalls;  // guarded by m_lock
};

// The resource-limit check, answering bResult and counting its calls.
class FakeLimitUtil : public vek::CResourceLimitUtil {
 public:
  bool CheckProcessLimit() override {
    ++nCalls;
    return bResult;
  }
  bool bResult = true;
  int nCalls = 0;
};

// Installs the fakes for the lifetime of the guard; a null limit util means "none". The real
// facts are back afterwards.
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
  ScopedFacts(const ScopedFacts&) = delete;
  ScopedFacts& operator=(const ScopedFacts&) = delete;
};

}  // namespace nivextest
