#include "ResourceMonitor.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "LoadAvg.h"
#include "common/NoThrow.h"
#include "vek/FileUtil.h"
#include "vek/LogMessage.h"
#include "vek/MutexUtil.h"
#include "vek/OSInfo.h"
#include "vek/ProcessUtil.h"
#include "vek/StringUtil.h"
#include "vek/ToolUtil.h"

namespace {

// The source of the monitor's records (also of its heartbeat and watcher units): log readers
// and alerts key on it, so it never changes.
constexpr char kLogSource[] = "ResourceMonitor/ResourceMonitor";
constexpr uint32_t kDaySeconds = 86400;
constexpr uint64_t kLoadAvgReadCap = 104857600;

}  // namespace

namespace nivex {
namespace {

// The limit setters store with an atomic exchange, and only when the value changes, so a
// reader on the monitor thread sees the old or the new value, never a torn one.
template <class T, class V>
void ExchangeIfChanged(std::atomic<T>& field, V value) {
  T converted = static_cast<T>(value);
  if (field.load() != converted) {
    field.exchange(converted);
  }
}

// Threshold = value × percent / 100 with a truncated quotient. Worked in 64 bits, which gives
// the same figure as 32-bit arithmetic for every limit that does not overflow there.
int64_t Percent(int64_t value, int64_t percent) { return value * percent / 100; }

struct LoadAvgSetting {
  vek::CStdMutex lock;
  std::string strPath VEK_GUARDED_BY(lock);  // empty = "/proc/loadavg"
};

LoadAvgSetting& LoadAvg() {
  static LoadAvgSetting* setting = new LoadAvgSetting();  // never destroyed, see GetProcessUtil
  return *setting;
}

}  // namespace

std::string GetLoadAvgPath() {
  vek::CStdLock guard(LoadAvg().lock);
  return LoadAvg().strPath.empty() ? std::string("/proc/loadavg") : LoadAvg().strPath;
}

void SetLoadAvgPath(const std::string& path) {
  vek::CStdLock guard(LoadAvg().lock);
  LoadAvg().strPath = path;
}

bool ParseLoadAvg(const std::string& text, double& load) {
  // "0.50 0.40 0.30 1/200 999": the third field is the 15-minute average.
  const std::vector<std::string> parts = vek::CStringUtil::stringSplit(text, " ", false);
  if (parts.size() < 4) {
    return false;
  }
  load = std::strtod(parts[2].c_str(), nullptr);
  return true;
}

}  // namespace nivex

IResourceMonitorEvent::~IResourceMonitorEvent() = default;

CResourceMonitor::CResourceMonitor()
    : m_bStop(false),
      m_pEvent(nullptr),
      m_nTriggerCountForHighCpu(0),
      m_nMaxCpu(0),
      m_nMaxPidCheck(0),
      m_nMaxIORead(0),
      m_nMaxIOWrite(0),
      m_nMaxCpuLoad(0),
      m_nMaxMem(0),
      m_nMaxFdCount(0),
      m_nCpuSolarisMode(0),
      m_bMonitorIOEnable(false),
      m_nCpuAccumulated(0),
      m_nCpuUsageLevel(0),
      m_nMemUsageLevel(0),
      m_nHighCpuCount(0),
      m_nPidCheckCount(0),
      m_nPidCheckDayStart(0),
      m_nThreadHangCheckTime(90),
      m_nLastCheckCpu(0),
      m_nLastCheckMem(0) {
  SetDefaultResourceConfig();
}

CResourceMonitor::~CResourceMonitor() {
  // An owner that forgot StopMonitor() would otherwise leave the thread running on members
  // that are being destroyed.
  if (IsThreadRunning()) {
    m_bStop.store(true);
    stopThread();
  }
}

void CResourceMonitor::run() {
  // A fixed text without source and line, as log readers have always seen it.
  vek::CLogMessage::GetInstance()->WriteLogMessage("CResourceMonitor::run Enter",
                                                   vek::VEK_LOG_INFO);
  vek::CThreadUtil::SetThreadName("Monitor");
  unsigned long cycle = 0;
  while (!m_bStop.load()) {
    RunCycle(cycle);
    vek::CToolUtil::sleep(1);
    if (m_bStop.load()) {
      break;
    }
    ++cycle;
  }
}

void CResourceMonitor::RunCycle(unsigned long cycle) {
  // Nothing may escape the thread body: an exception there would end the process.
  char operation[48];
  std::snprintf(operation, sizeof(operation), "monitor cycle %lu", cycle);
  NIVEX_NO_THROW(kFailedUnknown, operation, false, [&] {
    if (cycle % 2 == 1) {
      MonitorMemory();
    }
    MonitorCpu(cycle);
    MonitorWatcherProcess();
    MonitorIO(cycle);
    if (cycle % 30 == 0) {
      MonitorCpuLoad();
      MonitorFdCount();
    }
    unsigned long period = static_cast<unsigned long>(m_nThreadHangCheckTime.load());
    if (period != 0 && (cycle + 1) % period == 0) {
      MonitorThreadHang();
    }
    MonitorOther(cycle);
    return true;
  });
}

void CResourceMonitor::MonitorOther(unsigned long /*cycle*/) {}

bool CResourceMonitor::StartMonitor(IResourceMonitorEvent* event) {
  if (event == nullptr) {
    // Every check reports through the sink; a monitor without one would crash on its first
    // breach.
    VEK_LOG(vek::VEK_LOG_WARN, "StartMonitor refused: the event sink is null");
    return false;
  }
  m_pEvent.store(event, std::memory_order_release);
  m_bStop.store(false);
  if (IsThreadRunning()) {
    return true;
  }
  return startThread();
}

bool CResourceMonitor::StopMonitor() {
  m_bStop.store(true);
  if (IsThreadRunning() && !stopThread()) {
    return false;
  }
  m_pEvent.store(nullptr, std::memory_order_release);
  return true;
}

void CResourceMonitor::SetMaxCpu(int percent) { nivex::ExchangeIfChanged(m_nMaxCpu, percent); }
void CResourceMonitor::SetMaxMem(int megabytes) { nivex::ExchangeIfChanged(m_nMaxMem, megabytes); }
void CResourceMonitor::SetMaxFdCount(int count) { nivex::ExchangeIfChanged(m_nMaxFdCount, count); }
void CResourceMonitor::SetMaxCpuLoad(int load) { nivex::ExchangeIfChanged(m_nMaxCpuLoad, load); }

void CResourceMonitor::SetTriggerCountForHighCpu(int count) {
  nivex::ExchangeIfChanged(m_nTriggerCountForHighCpu, count);
}

void CResourceMonitor::SetMaxPidCheck(int count) {
  nivex::ExchangeIfChanged(m_nMaxPidCheck, count);
}

void CResourceMonitor::SetCpuSolarisMode(bool solarisMode) {
  nivex::ExchangeIfChanged(m_nCpuSolarisMode, solarisMode ? 1u : 0u);
}

void CResourceMonitor::SetMaxIO(int maxRead, int maxWrite) {
  nivex::ExchangeIfChanged(m_nMaxIORead, maxRead);
  nivex::ExchangeIfChanged(m_nMaxIOWrite, maxWrite);
}

void CResourceMonitor::SetMonitorIOEnable(bool enable) { m_bMonitorIOEnable.store(enable); }

bool CResourceMonitor::SetThreadHangCheckTime(int cycles) {
  if (cycles < 2) {
    VEK_LOG(vek::VEK_LOG_WARN, "set thread hang check fail , check time %d is less then 2", cycles);
    return false;
  }
  m_nThreadHangCheckTime.store(cycles);
  return true;
}

void CResourceMonitor::SetDefaultResourceConfig() {
  SetMaxCpu(10);
  SetTriggerCountForHighCpu(5);
  SetCpuSolarisMode(false);
  SetMaxMem(200);
  SetMaxFdCount(512);
  SetMaxIO(20480, 20480);
  SetMaxPidCheck(100);
}

void CResourceMonitor::SetMaxResourceConfig(ResourceConfig const& config) {
  SetMaxCpu(config.nMaxCpu);
  SetTriggerCountForHighCpu(config.nTriggerCountForHighCpu);
  SetCpuSolarisMode(config.bCpuSolarisMode);
  SetMaxCpuLoad(config.nMaxCpuLoad);
  SetMaxMem(config.nMaxMem);
  SetMaxFdCount(config.nMaxFdCount);
  SetMaxIO(config.nMaxIORead, config.nMaxIOWrite);
  SetMaxPidCheck(config.nMaxPidCheck);
}

int CResourceMonitor::GetMaxCpu() { return m_nMaxCpu.load(); }
int CResourceMonitor::GetMaxMem() { return m_nMaxMem.load(); }
unsigned int CResourceMonitor::GetMaxIORead() { return m_nMaxIORead.load(); }
unsigned int CResourceMonitor::GetMaxIOWrite() { return m_nMaxIOWrite.load(); }
unsigned int CResourceMonitor::GetMaxPidCheck() { return m_nMaxPidCheck.load(); }
bool CResourceMonitor::IsCpuSolarisMode() { return m_nCpuSolarisMode.load() != 0; }
unsigned int CResourceMonitor::GetLastCheckCpu() { return m_nLastCheckCpu.load(); }
unsigned int CResourceMonitor::GetLastCheckMem() { return m_nLastCheckMem.load(); }
unsigned int CResourceMonitor::GetCpuUsageLevel() { return m_nCpuUsageLevel.load(); }
unsigned int CResourceMonitor::GetMemUsageLevel() { return m_nMemUsageLevel.load(); }

bool CResourceMonitor::GetAvgCpuWindowBusy() { return m_statistics.GetAvgCpuWindowHigh(); }
bool CResourceMonitor::GetAvgCpuMinuteBusy() { return m_statistics.GetAvgCpuMinuteHigh(); }

bool CResourceMonitor::GetCpuHighAllRound() {
  return m_statistics.GetCpuWarn1min() || m_statistics.GetAvgCpuWindowHigh() ||
         m_statistics.GetAvgCpuMinuteHigh();
}

bool CResourceMonitor::GetCpuBusyLastHour() { return m_statistics.GetCpuBusyLastHour(); }

bool CResourceMonitor::FetchResourceMonitorInfo(ResourceMonitorInfo& info) {
  return m_statistics.FetchResourceMonitorInfo(info);
}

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
  std::string text;
  if (!vek::CFileUtil::ReadFullFile(nivex::GetLoadAvgPath(), text, kLoadAvgReadCap)) {
    return;
  }
  double load = 0;
  if (!nivex::ParseLoadAvg(text, load)) {
    return;
  }
  m_statistics.AddCpuLoad(static_cast<float>(load));
  if (load > static_cast<double>(maxLoad)) {
    if (IResourceMonitorEvent* event = Event()) event->OnCpuLoadHigh(static_cast<float>(load));
  }
}
