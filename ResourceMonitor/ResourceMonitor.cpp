// The monitor thread: its cycle, starting and stopping it, and its limits. The checks that a
// cycle runs are in ResourceChecks.cpp, the load-average reader in LoadAvg.cpp.
#include "ResourceMonitor.h"

#include <cstdio>
#include <memory>

#include "common/NoThrow.h"
#include "vek/LogMessage.h"
#include "vek/MutexUtil.h"
#include "vek/ToolUtil.h"

namespace {

// The source of the monitor's records (also of its heartbeat and watcher units): log readers
// and alerts key on it, so it never changes.
constexpr char kLogSource[] = "ResourceMonitor/ResourceMonitor";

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

}  // namespace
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
