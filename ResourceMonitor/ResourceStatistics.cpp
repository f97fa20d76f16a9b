#include "ResourceStatistics.h"

#include <cmath>

#include "common/NoThrow.h"
#include "vek/LogMessage.h"
#include "vek/OSInfo.h"
#include "vek/ProcessUtil.h"
#include "vek/StringUtil.h"

namespace {

// The source of the statistics' records: log readers key on it, so it never changes.
constexpr char kLogSource[] = "ResourceMonitor/ResourceStatistics";

constexpr uint32_t kMemLogStep = 10240;  // KB
constexpr uint32_t kFdLogStep = 50;
constexpr uint64_t kMinuteSeconds = 60;
constexpr uint64_t kHourSeconds = 3600;
constexpr size_t kWindowMinutes = 5;

}  // namespace

namespace nivex {
namespace {

uint32_t Mean(uint64_t total, uint32_t samples) {
  return samples == 0 ? 0u : static_cast<uint32_t>(total / samples);
}

// Whether value passed the log mark; the mark then moves up by step, and passed gets its new
// place (the caller holds the lock of the mark).
bool PassedMark(uint32_t value, uint32_t& logMark, uint32_t step, uint32_t& passed) {
  if (value <= logMark) return false;
  logMark += step;
  passed = logMark;
  return true;
}

// One figure of the statistics, read under their lock (lock is the statistics' m_dataLock, which
// guards every figure these two reach).
template <class T>
T ReadFigure(vek::CMutexUtil& lock, const CResourceStatistics& statistics,
             T CResourceStatistics::*figure) {
  vek::CMutexLockUtil guard(lock);
  return statistics.*figure;
}

// One more breach of a kind, counted under the statistics' lock.
void CountBreach(vek::CMutexUtil& lock, CResourceStatistics& statistics,
                 uint32_t CResourceStatistics::*count) {
  vek::CMutexLockUtil guard(lock);
  ++(statistics.*count);
}

}  // namespace
}  // namespace nivex

CResourceStatistics::CResourceStatistics()
    : m_nMinuteStart(0),
      m_nLastBusyTime(0),
      m_nMinuteCpuSum(0),
      m_nMinuteCpuSamples(0),
      m_nAvgCpuWindow(0),
      m_bWindowHigh(false),
      m_bMinuteHigh(false),
      m_nWarnStart(0),
      m_bCpuWarn1min(false),
      m_nMemLogMark(10240),
      m_nFdLogMark(200) {
  ClearData();
}

CResourceStatistics::~CResourceStatistics() = default;

void CResourceStatistics::ClearScalars() {
  // The CPU trend is left alone: the start of the warning span, the running minute with its
  // sums and the window with its mean go on across periods as if no fetch had happened. Zeroing
  // them would let a fetch drop a warning that is still due and close a minute of one sample.
  m_nTotalCpu = 0;
  m_nBusyMinuteCount = 0;
  m_nBusySampleCount = 0;
  m_nTotalIORead = 0;
  m_nTotalIOWrite = 0;
  m_nTotalMem = 0;
  m_nTotalFd = 0;
  m_dTotalCpuLoad = 0.0;
  m_nCpuSamples = 0;
  m_nIOSamples = 0;
  m_nMemSamples = 0;
  m_nCpuLoadSamples = 0;
  m_nFdSamples = 0;
  m_nHighCpuCount = 0;
  m_nHighReadIOCount = 0;
  m_nHighWriteIOCount = 0;
  m_nMaxCpu = 0;
  m_nMaxIORead = 0;
  m_nMaxIOWrite = 0;
  m_nMaxMem = 0;
  m_nWritePidTimes = 0;
}

void CResourceStatistics::AddCpu(unsigned int cpu, unsigned int limit) {
  uint64_t now = vek::GetClock()->TickMs() / 1000;
  vek::CMutexLockUtil guard(m_dataLock);
  m_nTotalCpu += cpu;
  ++m_nCpuSamples;
  m_nMinuteCpuSum += cpu;
  ++m_nMinuteCpuSamples;
  if (cpu > m_nMaxCpu) m_nMaxCpu = cpu;

  if (now > m_nWarnStart + kMinuteSeconds) {
    m_bCpuWarn1min = false;
    m_nWarnStart = now;
  }
  // Unsigned 32-bit arithmetic with the quotient truncated: with limit 3 a sample of 2 is busy.
  if (cpu >= limit * 80u / 100u) {
    m_nWarnStart = now;
    ++m_nBusySampleCount;
    m_bCpuWarn1min = true;
    m_nLastBusyTime = now;
  }
  if (now <= m_nMinuteStart + kMinuteSeconds) {
    return;
  }

  // Close the minute. Its mean is in hundredths of a percent.
  double mean =
      static_cast<double>(m_nMinuteCpuSum) * 100.0 / static_cast<double>(m_nMinuteCpuSamples);
  m_nMinuteStart = now;
  m_nMinuteCpuSum = 0;
  m_nMinuteCpuSamples = 0;

  float meanF = static_cast<float>(mean);
  if (m_vecCpuWindow.size() < kWindowMinutes) {
    m_vecCpuWindow.push_back(meanF);
  } else {
    // The entries stay in the order their minutes closed, so the front is the oldest.
    m_vecCpuWindow.erase(m_vecCpuWindow.begin());
    m_vecCpuWindow.push_back(meanF);
  }
  float sum = 0.0f;
  for (float entry : m_vecCpuWindow) sum += entry;
  float avg = sum / static_cast<float>(m_vecCpuWindow.size());
  m_nAvgCpuWindow = static_cast<uint64_t>(std::llround(avg));

  if (limit == 0) {
    m_bWindowHigh = false;
    m_bMinuteHigh = false;
    return;
  }
  if (meanF / static_cast<float>(limit) >= 80.0f) {
    ++m_nBusyMinuteCount;
    m_bMinuteHigh = true;
  } else {
    m_bMinuteHigh = false;
  }
  m_bWindowHigh = (m_nAvgCpuWindow / limit) > 79;
}

void CResourceStatistics::AddMem(unsigned int sizeKb) {
  bool logIt = false;
  uint32_t mark = 0;
  {
    vek::CMutexLockUtil guard(m_dataLock);
    m_nTotalMem += sizeKb;
    ++m_nMemSamples;
    if (sizeKb > m_nMaxMem) m_nMaxMem = sizeKb;
    logIt = nivex::PassedMark(sizeKb, m_nMemLogMark, kMemLogStep, mark);
  }
  if (logIt) {
    VEK_LOG(vek::VEK_LOG_INFO, "log memory size is %dKB, real memory size is %dKB",
            static_cast<int>(mark), static_cast<int>(sizeKb));
  }
}

void CResourceStatistics::AddFdCount(unsigned int count) {
  bool logIt = false;
  uint32_t mark = 0;
  {
    vek::CMutexLockUtil guard(m_dataLock);
    m_nTotalFd += count;
    ++m_nFdSamples;
    logIt = nivex::PassedMark(count, m_nFdLogMark, kFdLogStep, mark);
  }
  if (logIt) {
    VEK_LOG(vek::VEK_LOG_INFO, "log fd cnt is [%d], real fd cnt is [%d]", static_cast<int>(mark),
            static_cast<int>(count));
  }
}

void CResourceStatistics::AddIO(ProcessIORate const& rate) {
  vek::CMutexLockUtil guard(m_dataLock);
  m_nTotalIORead += rate.nRead;
  m_nTotalIOWrite += rate.nWrite;
  ++m_nIOSamples;
  if (rate.nRead > m_nMaxIORead) m_nMaxIORead = rate.nRead;
  if (rate.nWrite > m_nMaxIOWrite) m_nMaxIOWrite = rate.nWrite;
}

void CResourceStatistics::AddCpuLoad(float load) {
  vek::CMutexLockUtil guard(m_dataLock);
  m_dTotalCpuLoad += static_cast<double>(load);
  ++m_nCpuLoadSamples;
}

void CResourceStatistics::AddSysIO(std::map<std::string, SysIORate> const& devices) {
  NIVEX_NO_THROW(kFailed, "AddSysIO", false, [&] {
    vek::CMutexLockUtil guard(m_sysIOLock);
    for (const auto& entry : devices) {
      SysIOStatistics& stats = m_mapSysIO[vek::CStringUtil::stringTrimmed(entry.first)];
      uint32_t rate = entry.second.nRate;
      ++stats.nCount;
      stats.nTotal += rate;
      if (rate > stats.nMax) stats.nMax = rate;
    }
    return true;
  });
}

void CResourceStatistics::OnHighCpu() {
  nivex::CountBreach(m_dataLock, *this, &CResourceStatistics::m_nHighCpuCount);
}

void CResourceStatistics::OnHighReadIO() {
  nivex::CountBreach(m_dataLock, *this, &CResourceStatistics::m_nHighReadIOCount);
}

void CResourceStatistics::OnHighWriteIO() {
  nivex::CountBreach(m_dataLock, *this, &CResourceStatistics::m_nHighWriteIOCount);
}

void CResourceStatistics::SetWritePidTimes(unsigned int times) {
  vek::CMutexLockUtil guard(m_dataLock);
  m_nWritePidTimes = times;
}

bool CResourceStatistics::GetCpuWarn1min() {
  return nivex::ReadFigure(m_dataLock, *this, &CResourceStatistics::m_bCpuWarn1min);
}

bool CResourceStatistics::GetAvgCpuMinuteHigh() {
  return nivex::ReadFigure(m_dataLock, *this, &CResourceStatistics::m_bMinuteHigh);
}

bool CResourceStatistics::GetAvgCpuWindowHigh() {
  return nivex::ReadFigure(m_dataLock, *this, &CResourceStatistics::m_bWindowHigh);
}

uint64_t CResourceStatistics::GetAvgCpuWindow() {
  return nivex::ReadFigure(m_dataLock, *this, &CResourceStatistics::m_nAvgCpuWindow);
}

uint64_t CResourceStatistics::GetAvgCpuMinuteHighCount() {
  return nivex::ReadFigure(m_dataLock, *this, &CResourceStatistics::m_nBusyMinuteCount);
}

bool CResourceStatistics::GetCpuBusyLastHour() {
  uint64_t now = vek::GetClock()->TickMs() / 1000;
  vek::CMutexLockUtil guard(m_dataLock);
  return m_nLastBusyTime != 0 && now <= m_nLastBusyTime + kHourSeconds;
}

bool CResourceStatistics::FetchResourceMonitorInfo(ResourceMonitorInfo& info) {
  // The load average counts runnable tasks on every CPU, so it is shared out over the CPUs the
  // process can use, whichever thread asks (a thread's own affinity would make a thread pinned
  // to one CPU read the whole load as its share).
  double cpuCount = vek::GetCpuCapacity();
  {
    // The report and the reset of the period figures happen in one hold of the lock, so a
    // sample that the monitor thread adds meanwhile lands wholly in this period or the next.
    vek::CMutexLockUtil guard(m_dataLock);
    info.nMaxCpu = m_nMaxCpu;
    info.nAvgCpu = nivex::Mean(m_nTotalCpu, m_nCpuSamples);
    info.nAvgCpu100 = nivex::Mean(m_nTotalCpu * 100, m_nCpuSamples);
    info.nHighCpuCount = m_nHighCpuCount;
    info.nBusyMinuteCount = static_cast<uint32_t>(m_nBusyMinuteCount);
    info.nBusySampleCount = static_cast<uint32_t>(m_nBusySampleCount);
    info.nWritePidTimes = m_nWritePidTimes;
    info.nMaxIORead = m_nMaxIORead;
    info.nMaxIOWrite = m_nMaxIOWrite;
    info.nHighReadIOCount = m_nHighReadIOCount;
    info.nHighWriteIOCount = m_nHighWriteIOCount;
    info.nAvgIORead = nivex::Mean(m_nTotalIORead, m_nIOSamples);
    info.nAvgIOWrite = nivex::Mean(m_nTotalIOWrite, m_nIOSamples);
    info.nMaxMem = m_nMaxMem;
    info.nAvgMem = nivex::Mean(m_nTotalMem, m_nMemSamples);
    info.nAvgFdCount = nivex::Mean(m_nTotalFd, m_nFdSamples);
    double load =
        m_nCpuLoadSamples == 0 ? 0.0 : m_dTotalCpuLoad / static_cast<double>(m_nCpuLoadSamples);
    info.fAvgCpuLoad = static_cast<float>(load);
    info.fAvgCpuLoadPerCpu =
        cpuCount <= 0.0 ? 0.0f : info.fAvgCpuLoad / static_cast<float>(cpuCount);
    ClearScalars();
  }
  const bool bDevicesCopied = NIVEX_NO_THROW(kFailed, "FetchResourceMonitorInfo", false, [&] {
    vek::CMutexLockUtil guard(m_sysIOLock);
    info.mapSysIO = m_mapSysIO;
    m_mapSysIO.clear();
    return true;
  });
  if (!bDevicesCopied) info.mapSysIO.clear();
  return true;
}

void CResourceStatistics::ClearData() {
  {
    vek::CMutexLockUtil guard(m_dataLock);
    ClearScalars();
  }
  vek::CMutexLockUtil guard(m_sysIOLock);
  m_mapSysIO.clear();
}
