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
// Thread-safety: every operation may run on any thread. The scalar figures are guarded by
// m_dataLock, the per-device map by m_sysIOLock; the two are never held together, and log lines
// are written after the lock is released. Nothing here fails: every value is taken as it comes,
// and a mean without samples reads 0.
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
  void AddCpu(unsigned int cpu, unsigned int limit);
  // One memory sample in KB.
  void AddMem(unsigned int sizeKb);
  void AddFdCount(unsigned int count);
  void AddIO(ProcessIORate const& rate);
  // One 15-minute load-average sample.
  void AddCpuLoad(float load);
  // One sample per device; keys are trimmed, so names that differ only in surrounding white
  // space add to one entry.
  void AddSysIO(std::map<std::string, SysIORate> const& devices);

  void OnHighCpu();
  void OnHighReadIO();
  void OnHighWriteIO();
  void SetWritePidTimes(unsigned int times);

  // A busy sample was seen within the last minute.
  bool GetCpuWarn1min();
  // The last closed minute's mean reached 80 % of the limit.
  bool GetAvgCpuMinuteHigh();
  // The mean of the window of minute means reached 80 % of the limit.
  bool GetAvgCpuWindowHigh();
  // Mean of the window's minute means, hundredths of a percent; a trend figure, kept by a fetch.
  uint64_t GetAvgCpuWindow();
  // Closed minutes of this period whose mean reached 80 % of the limit.
  uint64_t GetAvgCpuMinuteHighCount();
  // A busy sample was seen, and at most 3600 tick seconds ago.
  bool GetCpuBusyLastHour();

  // Fills info with the report of the period and starts a new one. Always true.
  bool FetchResourceMonitorInfo(ResourceMonitorInfo& info);
  // Starts a new period: period figures to zero, the device map emptied; the CPU trend (the
  // flags, the warning span, the running minute, the window and its mean, the time of the last
  // busy sample) and the two log marks stay.
  void ClearData();

  CResourceStatistics(const CResourceStatistics&) = delete;
  CResourceStatistics& operator=(const CResourceStatistics&) = delete;

 private:
  // Zeroes the period figures; the caller holds m_dataLock.
  void ClearScalars();

  // All of these up to m_nFdLogMark are guarded by m_dataLock.
  uint64_t m_nTotalCpu;
  uint64_t m_nMinuteStart;   // tick second at which the current minute began
  uint64_t m_nLastBusyTime;  // tick second of the last busy sample; 0 = none yet
  uint64_t m_nMinuteCpuSum;
  uint64_t m_nMinuteCpuSamples;
  uint64_t m_nAvgCpuWindow;  // hundredths of a percent
  uint64_t m_nBusyMinuteCount;
  bool m_bWindowHigh;
  bool m_bMinuteHigh;
  uint64_t m_nWarnStart;  // tick second that starts the current one-minute warning span
  uint64_t m_nBusySampleCount;
  bool m_bCpuWarn1min;
  uint64_t m_nTotalIORead;
  uint64_t m_nTotalIOWrite;
  uint64_t m_nTotalMem;  // KB
  uint64_t m_nTotalFd;
  double m_dTotalCpuLoad;
  uint32_t m_nCpuSamples;
  uint32_t m_nIOSamples;
  uint32_t m_nMemSamples;
  uint32_t m_nCpuLoadSamples;
  uint32_t m_nFdSamples;
  uint32_t m_nHighCpuCount;
  uint32_t m_nHighReadIOCount;
  uint32_t m_nHighWriteIOCount;
  uint32_t m_nMaxCpu;
  uint32_t m_nMaxIORead;
  uint32_t m_nMaxIOWrite;
  uint32_t m_nMaxMem;  // KB
  uint32_t m_nWritePidTimes;
  uint32_t m_nMemLogMark;       // KB above which the next memory log line is written
  uint32_t m_nFdLogMark;        // count above which the next descriptor log line is written
  vek::CMutexUtil m_sysIOLock;  // guards m_mapSysIO
  std::map<std::string, SysIOStatistics> m_mapSysIO;  // guarded by m_sysIOLock
  std::vector<float> m_vecCpuWindow;  // guarded by m_dataLock; the last minute means, at most 5
  // Guards every scalar above and the window, so that a fetch on the owner's thread never reads
  // a figure half-way through a sample of the monitor thread.
  vek::CMutexUtil m_dataLock;
};
