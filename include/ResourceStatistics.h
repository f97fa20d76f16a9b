// CResourceStatistics: the sample statistics of the resource monitor.
//
// The monitor thread feeds it every cycle (CPU percent, memory in KB, descriptor count, IO rates,
// load average) and counts the breaches it finds. Two kinds of figures come out of it:
//   - period figures (sums, sample counts, maxima, breach counts), which FetchResourceMonitorInfo
//     turns into a ResourceMonitorInfo report before it starts a new period;
//   - CPU trend figures (the one-minute warning with the start of its span, the running minute
//     with its sums, the window of the last five minute means with their mean, the time of the
//     last busy sample), which go on across fetches as if none had happened and answer the
//     monitor's busy questions.
// A CPU sample is busy when it is at least 80 % of the limit passed with it. Time is the tick
// second of the utility library's tick clock (milliseconds / 1000), so a test steers it through
// the clock seam.
//
// The object may be used alone; inside the monitor it is the member m_statistics, which the
// owner reaches through CResourceMonitor::GetStatistics() to feed the per-device figures
// (AddSysIO): the monitor reads the devices but does not feed them.
//
// Thread-safety: every operation may run on any thread. The scalar figures and the per-device
// map have a lock each; the two are never held together, and log lines are written after the
// lock is released. Nothing here fails: every value is taken as it comes, and a mean without
// samples reads 0.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "NivexExport.h"
#include "vek/MutexUtil.h"
#include "vek/ProcessUtil.h"

// Statistics of one block device, fed through AddSysIO.
struct SysIOStatistics {
  uint32_t nMax = 0;    // highest nRate seen
  uint32_t nTotal = 0;  // sum of nRate (wraps)
  uint64_t nCount = 0;  // samples
};

// The report of one statistics period. Every mean is an integer quotient (truncated), 0 without
// samples. CPU figures are percent, memory KB, IO rates in the process util's unit.
struct ResourceMonitorInfo {
  uint32_t nMaxCpu = 0;
  uint32_t nAvgCpu = 0;
  uint32_t nAvgCpu100 = 0;  // mean CPU in hundredths of a percent
  uint32_t nHighCpuCount = 0;
  uint32_t nBusyMinuteCount = 0;
  uint32_t nBusySampleCount = 0;
  uint32_t nWritePidTimes = 0;
  uint32_t nMaxIORead = 0;
  uint32_t nMaxIOWrite = 0;
  uint32_t nHighReadIOCount = 0;
  uint32_t nHighWriteIOCount = 0;
  uint32_t nAvgIORead = 0;
  uint32_t nAvgIOWrite = 0;
  uint32_t nMaxMem = 0;  // KB
  uint32_t nAvgMem = 0;  // KB
  uint32_t nAvgFdCount = 0;
  float fAvgCpuLoad = 0.0f;        // mean 15-minute load average
  float fAvgCpuLoadPerCpu = 0.0f;  // fAvgCpuLoad / vek::GetCpuCapacity(), for every thread alike
  std::map<std::string, SysIOStatistics> mapSysIO;
};

class NIVEX_API CResourceStatistics {
 public:
  CResourceStatistics();
  ~CResourceStatistics();

  // One CPU sample in percent and the CPU limit in percent.
  void AddCpu(unsigned int cpu, unsigned int limit) VEK_EXCLUDES(m_dataLock);
  // One memory sample in KB.
  void AddMem(unsigned int sizeKb) VEK_EXCLUDES(m_dataLock);
  void AddFdCount(unsigned int count) VEK_EXCLUDES(m_dataLock);
  void AddIO(ProcessIORate const& rate) VEK_EXCLUDES(m_dataLock);
  // One 15-minute load-average sample.
  void AddCpuLoad(float load) VEK_EXCLUDES(m_dataLock);
  // One sample per device; keys are trimmed, so names that differ only in surrounding white
  // space add to one entry.
  void AddSysIO(std::map<std::string, SysIORate> const& devices) VEK_EXCLUDES(m_sysIOLock);

  void OnHighCpu() VEK_EXCLUDES(m_dataLock);
  void OnHighReadIO() VEK_EXCLUDES(m_dataLock);
  void OnHighWriteIO() VEK_EXCLUDES(m_dataLock);
  void SetWritePidTimes(unsigned int times) VEK_EXCLUDES(m_dataLock);

  // A busy sample was seen within the last minute.
  bool GetCpuWarn1min() VEK_EXCLUDES(m_dataLock);
  // The last closed minute's mean reached 80 % of the limit.
  bool GetAvgCpuMinuteHigh() VEK_EXCLUDES(m_dataLock);
  // The mean of the window of minute means reached 80 % of the limit.
  bool GetAvgCpuWindowHigh() VEK_EXCLUDES(m_dataLock);
  // Mean of the window's minute means, hundredths of a percent; a trend figure, kept by a fetch.
  uint64_t GetAvgCpuWindow() VEK_EXCLUDES(m_dataLock);
  // Closed minutes of this period whose mean reached 80 % of the limit.
  uint64_t GetAvgCpuMinuteHighCount() VEK_EXCLUDES(m_dataLock);
  // A busy sample was seen, and at most 3600 tick seconds ago.
  bool GetCpuBusyLastHour() VEK_EXCLUDES(m_dataLock);

  // Fills info with the report of the period and starts a new one. Always true.
  bool FetchResourceMonitorInfo(ResourceMonitorInfo& info) VEK_EXCLUDES(m_dataLock, m_sysIOLock);
  // Starts a new period: period figures to zero, the device map emptied; the CPU trend (the
  // flags, the warning span, the running minute, the window and its mean, the time of the last
  // busy sample) and the two log marks stay.
  void ClearData() VEK_EXCLUDES(m_dataLock, m_sysIOLock);

  CResourceStatistics(const CResourceStatistics&) = delete;
  CResourceStatistics& operator=(const CResourceStatistics&) = delete;

 private:
  // Zeroes the period figures.
  void ClearScalars() VEK_REQUIRES(m_dataLock);

  uint64_t m_nTotalCpu VEK_GUARDED_BY(m_dataLock);
  // Tick second at which the current minute began.
  uint64_t m_nMinuteStart VEK_GUARDED_BY(m_dataLock);
  // Tick second of the last busy sample; 0 = none yet.
  uint64_t m_nLastBusyTime VEK_GUARDED_BY(m_dataLock);
  uint64_t m_nMinuteCpuSum VEK_GUARDED_BY(m_dataLock);
  uint64_t m_nMinuteCpuSamples VEK_GUARDED_BY(m_dataLock);
  uint64_t m_nAvgCpuWindow VEK_GUARDED_BY(m_dataLock);  // hundredths of a percent
  uint64_t m_nBusyMinuteCount VEK_GUARDED_BY(m_dataLock);
  bool m_bWindowHigh VEK_GUARDED_BY(m_dataLock);
  bool m_bMinuteHigh VEK_GUARDED_BY(m_dataLock);
  // Tick second that starts the current one-minute warning span.
  uint64_t m_nWarnStart VEK_GUARDED_BY(m_dataLock);
  uint64_t m_nBusySampleCount VEK_GUARDED_BY(m_dataLock);
  bool m_bCpuWarn1min VEK_GUARDED_BY(m_dataLock);
  uint64_t m_nTotalIORead VEK_GUARDED_BY(m_dataLock);
  uint64_t m_nTotalIOWrite VEK_GUARDED_BY(m_dataLock);
  uint64_t m_nTotalMem VEK_GUARDED_BY(m_dataLock);  // KB
  uint64_t m_nTotalFd VEK_GUARDED_BY(m_dataLock);
  double m_dTotalCpuLoad VEK_GUARDED_BY(m_dataLock);
  uint32_t m_nCpuSamples VEK_GUARDED_BY(m_dataLock);
  uint32_t m_nIOSamples VEK_GUARDED_BY(m_dataLock);
  uint32_t m_nMemSamples VEK_GUARDED_BY(m_dataLock);
  uint32_t m_nCpuLoadSamples VEK_GUARDED_BY(m_dataLock);
  uint32_t m_nFdSamples VEK_GUARDED_BY(m_dataLock);
  uint32_t m_nHighCpuCount VEK_GUARDED_BY(m_dataLock);
  uint32_t m_nHighReadIOCount VEK_GUARDED_BY(m_dataLock);
  uint32_t m_nHighWriteIOCount VEK_GUARDED_BY(m_dataLock);
  uint32_t m_nMaxCpu VEK_GUARDED_BY(m_dataLock);
  uint32_t m_nMaxIORead VEK_GUARDED_BY(m_dataLock);
  uint32_t m_nMaxIOWrite VEK_GUARDED_BY(m_dataLock);
  uint32_t m_nMaxMem VEK_GUARDED_BY(m_dataLock);  // KB
  uint32_t m_nWritePidTimes VEK_GUARDED_BY(m_dataLock);
  // KB above which the next memory log line is written.
  uint32_t m_nMemLogMark VEK_GUARDED_BY(m_dataLock);
  // Count above which the next descriptor log line is written.
  uint32_t m_nFdLogMark VEK_GUARDED_BY(m_dataLock);
  vek::CMutexUtil m_sysIOLock;
  std::map<std::string, SysIOStatistics> m_mapSysIO VEK_GUARDED_BY(m_sysIOLock);
  // The last minute means, at most 5.
  std::vector<float> m_vecCpuWindow VEK_GUARDED_BY(m_dataLock);
  // One lock for the scalars and the window, so that a fetch on the owner's thread never reads
  // a figure half-way through a sample of the monitor thread.
  vek::CMutexUtil m_dataLock;
};
