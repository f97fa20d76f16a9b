// The checks of a monitor cycle (CResourceMonitor::RunCycle says which run when): CPU with its
// trigger and the thread that used most, memory, descriptors, IO and the load average. Each
// reads the process facts through their seam (vek::GetProcessUtil), feeds the statistics and
// raises the owner's events; all run on the monitor thread.
#include "ResourceMonitor.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "LoadAvg.h"
#include "vek/LogMessage.h"
#include "vek/OSInfo.h"
#include "vek/ProcessUtil.h"

namespace {

// The source of the monitor's records: log readers and alerts key on it, so it never changes.
constexpr char kLogSource[] = "ResourceMonitor/ResourceMonitor";
constexpr uint32_t kDaySeconds = 86400;

}  // namespace

namespace nivex {
namespace {

// Threshold = value × percent / 100 with a truncated quotient. Worked in 64 bits, which gives
// the same figure as 32-bit arithmetic for every limit that does not overflow there.
int64_t Percent(int64_t value, int64_t percent) { return value * percent / 100; }

}  // namespace
}  // namespace nivex

void CResourceMonitor::MonitorCpu(unsigned long cycle) {
  int maxCpu = m_nMaxCpu.load();
  if (maxCpu <= 0) {
    return;
  }
  // The unsigned difference also starts a new day when the wall clock went backwards.
  uint32_t now = static_cast<uint32_t>(vek::GetClock()->WallSeconds());
  if (m_nPidCheckDayStart == 0 || static_cast<uint32_t>(now - m_nPidCheckDayStart) > kDaySeconds) {
    m_nPidCheckDayStart = now;
    m_nPidCheckCount = 0;
  }
  auto pidCheck = [this] {
    vek::CResourceLimitUtil* limit = vek::GetResourceLimitUtil();
    if (limit != nullptr && limit->CheckProcessLimit()) {
      ++m_nPidCheckCount;
    }
  };
  // The previous cycle was high: make sure the process is still inside its resource limit
  // before the reading.
  if (m_nPidCheckCount < m_nMaxPidCheck.load() && m_nHighCpuCount != 0) {
    pidCheck();
  }

  long cpu = 0;
  bool high = CheckCpu(cycle, maxCpu, cpu);
  if (!high) {
    m_nHighCpuCount = 0;
  } else {
    if (m_nPidCheckCount < m_nMaxPidCheck.load()) {
      pidCheck();
    }
    uint32_t count = ++m_nHighCpuCount;
    uint32_t trigger = m_nTriggerCountForHighCpu.load();
    if (count < trigger) {
      if (IResourceMonitorEvent* event = Event()) event->OnCpuHigh(static_cast<unsigned int>(cpu));
    }
    if (count == trigger - 1) {
      // One cycle before the trigger: remember every thread's CPU time, so the trigger can
      // name the thread that used most in between.
      m_vecThreadId.clear();
      GetThreadsCpu(m_vecThreadId, m_vecThreadCpuTime);
    } else if (count >= trigger) {
      m_nHighCpuCount = 0;
      long threadId = GetHighCpuThread();
      if (IResourceMonitorEvent* event = Event()) event->OnCpuHighTriggered(cpu, threadId);
    }
  }
  m_statistics.SetWritePidTimes(m_nPidCheckCount);
}

bool CResourceMonitor::CheckCpu(unsigned long cycle, int maxCpu, long& cpu) {
  int pid = vek::GetProcessUtil()->GetCurrentPid();
  if (pid <= 0) {
    return false;
  }
  vek::GetProcessUtil()->SetSolarisMode(m_nCpuSolarisMode.load() != 0);
  long value = vek::GetProcessUtil()->GetProcessCpuUsage(pid);
  if (value < 0) {
    return false;
  }
  m_statistics.AddCpu(static_cast<unsigned int>(value), static_cast<unsigned int>(maxCpu));
  CalcCpuUsageLevel(cycle, static_cast<unsigned int>(value));
  cpu = value;
  m_nLastCheckCpu.exchange(static_cast<uint32_t>(value));
  if (value > maxCpu) {
    m_statistics.OnHighCpu();
    VEK_LOG(vek::VEK_LOG_WARN, "high cpu, cpu is %d", static_cast<int>(value));
    return true;
  }
  return false;
}

void CResourceMonitor::CalcCpuUsageLevel(unsigned long cycle, unsigned int cpu) {
  m_nCpuAccumulated = static_cast<int32_t>(static_cast<uint32_t>(m_nCpuAccumulated) + cpu);
  int32_t maxCpu = m_nMaxCpu.load();
  if (cycle % 3 == 0) {
    int64_t threshold = static_cast<int32_t>(nivex::Percent(maxCpu, 240));
    m_nCpuUsageLevel.exchange(m_nCpuAccumulated > threshold ? 1u : 0u);
    m_nCpuAccumulated = 0;
  }
  if (cpu > static_cast<uint32_t>(maxCpu)) {
    m_nCpuUsageLevel.exchange(2u);
  }
}

bool CResourceMonitor::GetThreadsCpu(std::vector<long>& threadIds,
                                     std::vector<unsigned long>& cpuTimes) {
  int pid = vek::GetProcessUtil()->GetCurrentPid();
  if (threadIds.empty()) {
    threadIds = vek::GetProcessUtil()->GetProcessThreads(pid);
  }
  if (cpuTimes.size() < threadIds.size()) {
    cpuTimes.resize(threadIds.size(), 0);
  }
  for (size_t i = 0; i < threadIds.size(); ++i) {
    cpuTimes[i] = vek::CThreadInfo::GetTreadCpuTime(pid, threadIds[i]);
  }
  return true;
}

long CResourceMonitor::GetHighCpuThread() {
  if (m_vecThreadId.empty() || m_vecThreadCpuTime.empty()) {
    return -1;
  }
  std::vector<unsigned long> fresh;
  GetThreadsCpu(m_vecThreadId, fresh);
  long best = -1;
  uint64_t bestDiff = 0;
  for (size_t i = 0; i < m_vecThreadId.size(); ++i) {
    uint64_t before = i < m_vecThreadCpuTime.size() ? m_vecThreadCpuTime[i] : 0;
    // A thread that ended since the snapshot reads 0: it used nothing, it did not wrap round.
    uint64_t diff = fresh[i] >= before ? fresh[i] - before : 0;
    if (diff > bestDiff) {
      best = m_vecThreadId[i];
      bestDiff = diff;
    }
  }
  VEK_LOG(vek::VEK_LOG_WARN, "high cpu tid is %lld, const cpu time is %llu ms in 2s",
          static_cast<long long>(best), static_cast<unsigned long long>(bestDiff));
  return best;
}

void CResourceMonitor::MonitorMemory() {
  int32_t limitKb = static_cast<int32_t>(static_cast<int64_t>(m_nMaxMem.load()) * 1024);
  if (limitKb <= 0) {
    return;
  }
  int pid = vek::GetProcessUtil()->GetCurrentPid();
  int size = vek::GetProcessUtil()->GetProcessMemory(pid);
  m_statistics.AddMem(static_cast<unsigned int>(size));
  m_nLastCheckMem.exchange(static_cast<uint32_t>(size));
  uint32_t level = 0;
  if (size > limitKb) {
    // Over the limit is the top band: a level kept from an earlier sample (0 after a jump from
    // far below) would tell a poller that all is well while OnMemoryHigh says otherwise. The
    // level is stored before the event, so a handler that polls it sees the breach.
    m_nMemUsageLevel.exchange(3u);
    if (IResourceMonitorEvent* event = Event()) {
      event->OnMemoryHigh(static_cast<unsigned int>(limitKb));
    }
    return;
  }
  if (size > nivex::Percent(limitKb, 90)) {
    level = 3;
  } else if (size > nivex::Percent(limitKb, 80)) {
    level = 2;
  } else if (size > nivex::Percent(limitKb, 60)) {
    level = 1;
  }
  m_nMemUsageLevel.exchange(level);
}

void CResourceMonitor::MonitorFdCount() {
  int maxFd = m_nMaxFdCount.load();
  if (maxFd <= 0) {
    return;
  }
  int count = vek::GetProcessUtil()->GetFdCount();
  m_statistics.AddFdCount(static_cast<unsigned int>(count));
  if (count > maxFd) {
    if (IResourceMonitorEvent* event = Event()) {
      event->OnFdCountHigh(static_cast<unsigned int>(count));
    }
  }
}

void CResourceMonitor::MonitorIO(unsigned long /*cycle*/) {
  if (!m_bMonitorIOEnable.load()) {
    return;
  }
  int pid = vek::GetProcessUtil()->GetCurrentPid();
  ProcessIORate rate{};
  std::map<std::string, SysIORate> devices;
  vek::GetProcessUtil()->GetProcessIORate(pid, rate, devices);
  // The limits are read after the reading, so a change made meanwhile applies to it.
  uint32_t maxRead = m_nMaxIORead.load();
  uint32_t maxWrite = m_nMaxIOWrite.load();
  m_statistics.AddIO(rate);
  // Each breach counts in the statistics and raises the event with the watched processes' use.
  auto raise = [&](void (CResourceStatistics::*count)()) {
    (m_statistics.*count)();
    std::string info = GetWatcherProcess();
    if (IResourceMonitorEvent* event = Event()) {
      event->OnIOHigh(maxRead, maxWrite, rate.nRead, rate.nWrite, info);
    }
  };
  if (rate.nRead > maxRead) {
    raise(&CResourceStatistics::OnHighReadIO);
    VEK_LOG(vek::VEK_LOG_WARN, "high rio, io is %d", static_cast<int>(rate.nRead));
  }
  if (rate.nWrite > maxWrite) {
    raise(&CResourceStatistics::OnHighWriteIO);
    VEK_LOG(vek::VEK_LOG_WARN, "high wio, io is %d", static_cast<int>(rate.nWrite));
  }
  // The per-device figures are the owner's to feed (AddSysIO); the monitor drops them.
}

void CResourceMonitor::MonitorCpuLoad() {
  int maxLoad = m_nMaxCpuLoad.load();
  if (maxLoad <= 0) {
    return;
  }
  double load = 0;
  if (!nivex::ReadLoadAvg(load)) {
    return;
  }
  m_statistics.AddCpuLoad(static_cast<float>(load));
  if (load > static_cast<double>(maxLoad)) {
    if (IResourceMonitorEvent* event = Event()) event->OnCpuLoadHigh(static_cast<float>(load));
  }
}
