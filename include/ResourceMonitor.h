// CResourceMonitor: the thread that watches the process it runs in.
//
// Once a second (one cycle: the checks, then a sleep of one second) the thread, named "Monitor",
// samples the process's CPU usage, memory size, IO rates and open descriptors and the machine's
// 15-minute load average, feeds them to its statistics (m_statistics), keeps a CPU and a memory
// usage level for the owner to poll, and reports every breach of a configured limit to the
// owner's IResourceMonitorEvent. The same thread checks the heartbeats of registered threads and
// samples a set of watched processes, whose CPU use it attaches to IO breaches. While the CPU is
// above its limit it asks the resource-limit util (if the process has one) to put the process back
// into its resource limit, at most GetMaxPidCheck() successful times a day.
//
// Ownership: the owner creates, starts, feeds, stops and destroys the monitor. The event sink is
// the owner's; the monitor never deletes it, and forgets it after a successful StopMonitor().
//
// Threads: events are raised only on the monitor thread and never while a lock of the monitor is
// held, so a handler may call back into the monitor. Setters, getters, the statistics views,
// StartMonitor/StopMonitor and the heartbeat and watcher operations may be called from any other
// thread. Limits, levels and the last samples are atomics; the heartbeat map and the watcher map
// have a lock each, never held together.
//
// Failures: no operation throws. A refused setting is logged and answered with false; a reading
// that fails counts as a sample that breaches nothing. The facts come from vek::GetProcessUtil()
// and vek::GetResourceLimitUtil(), time from the utility library's clock seam.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "NivexExport.h"
#include "ResourceStatistics.h"
#include "vek/MutexUtil.h"
#include "vek/ThreadUtil.h"

// The limits that SetMaxResourceConfig applies. The defaults are those of a new monitor, with the
// load check off.
struct ResourceConfig {
  int32_t nMaxCpu = 10;                 // percent; 0 or less: no CPU check
  int32_t nMaxMem = 200;                // MB; 0 or less: no memory check
  int32_t nMaxFdCount = 512;            // 0 or less: no descriptor check
  int32_t nTriggerCountForHighCpu = 5;  // consecutive high cycles that raise OnCpuHighTriggered
  int32_t nMaxCpuLoad = 0;              // 15-minute load average; 0 or less: no load check
  int32_t nMaxIORead = 20480;           // KB per second
  int32_t nMaxIOWrite = 20480;          // KB per second
  int32_t nMaxPidCheck = 100;           // successful pid checks per day
  bool bCpuSolarisMode = false;         // CPU percent as a share of all CPUs together
};

// The owner's sink of the monitor's reports. Every operation is called on the monitor thread,
// with no lock of the monitor held; a handler should return quickly, as the next check waits.
class NIVEX_API IResourceMonitorEvent {
 public:
  virtual ~IResourceMonitorEvent();
  // A CPU sample above the limit while the consecutive count is below the trigger count.
  virtual void OnCpuHigh(unsigned int cpu) = 0;
  // The consecutive count reached the trigger count; threadId is the thread of the process that
  // used most CPU since the snapshot taken one cycle before, or -1.
  virtual void OnCpuHighTriggered(long cpu, long threadId) = 0;
  // The memory sample is above the limit; limitKb is the limit, GetLastCheckMem() the sample.
  virtual void OnMemoryHigh(unsigned int limitKb) = 0;
  // The read or the write rate is above its limit; watcherInfo is GetWatcherProcess().
  virtual void OnIOHigh(unsigned int maxRead, unsigned int maxWrite, unsigned int read,
                        unsigned int write, const std::string& watcherInfo) = 0;
  virtual void OnFdCountHigh(unsigned int fdCount) = 0;
  // A registered thread missed its heartbeat; message names it with the two tick seconds.
  virtual void OnThreadHang(unsigned int threadId, const std::string& message) = 0;
  virtual void OnCpuLoadHigh(float load) = 0;
};

// One watched process.
struct WatcherProcessResource {
  uint32_t nPid = 0;
  std::string strName = "unknown";
  uint32_t nLastCpu = 4294967295u;  // latest cumulative CPU time; all bits set = no reading yet
  uint32_t nCpuDelta = 0;           // CPU time used between the last two readings
};

class NIVEX_API CResourceMonitor : public vek::CThreadUtil {
 public:
  // One registered thread.
  struct ThreadHeartbeatInfo {
    uint32_t nThreadId = 0;
    int32_t nTimeout = 0;         // seconds without a beat after which the thread is hung
    uint64_t nLastHeartbeat = 0;  // tick second of the last beat
    std::string strName;
  };

  // Applies the default limits; the thread is not started.
  CResourceMonitor();
  // Stops a thread that still runs (the owner should have called StopMonitor()).
  ~CResourceMonitor() override;

  // The thread body: cycles until the stop flag is seen.
  void run() override;
  // Hook called at the end of every cycle with the cycle number; empty here.
  virtual void MonitorOther(unsigned long cycle);

  // Stores the sink and starts the thread unless it runs already. False when the sink is null
  // or the thread cannot be started.
  bool StartMonitor(IResourceMonitorEvent* event);
  // Stops the thread (waiting for the current cycle to end, about a second at most) and forgets
  // the sink. False, with the sink kept, when the thread cannot be stopped.
  bool StopMonitor();

  void SetMaxCpu(int percent);
  void SetMaxMem(int megabytes);
  void SetMaxFdCount(int count);
  void SetMaxCpuLoad(int load);
  void SetTriggerCountForHighCpu(int count);
  void SetMaxPidCheck(int count);
  void SetCpuSolarisMode(bool solarisMode);
  void SetMaxIO(int maxRead, int maxWrite);
  void SetMonitorIOEnable(bool enable);
  // Cycles between two hang checks; refused (false) below 2.
  bool SetThreadHangCheckTime(int cycles);
  void SetDefaultResourceConfig();
  void SetMaxResourceConfig(ResourceConfig const& config);

  int GetMaxCpu();
  int GetMaxMem();
  unsigned int GetMaxIORead();
  unsigned int GetMaxIOWrite();
  unsigned int GetMaxPidCheck();
  bool IsCpuSolarisMode();
  unsigned int GetLastCheckCpu();   // percent
  unsigned int GetLastCheckMem();   // KB
  unsigned int GetCpuUsageLevel();  // 0 to 2
  unsigned int GetMemUsageLevel();  // 0 to 3; 3 also while the memory is over its limit

  bool GetAvgCpuWindowBusy();
  bool GetAvgCpuMinuteBusy();
  bool GetCpuHighAllRound();
  bool GetCpuBusyLastHour();
  // Fills info with the statistics of the period and starts a new period. Always true.
  bool FetchResourceMonitorInfo(ResourceMonitorInfo& info);
  // The monitor's statistics, for the owner to feed what the monitor does not: the per-device
  // IO figures (AddSysIO), which then appear in the reports. Any thread may use it; the object
  // lives as long as the monitor.
  CResourceStatistics& GetStatistics() { return m_statistics; }

  // Registers a thread on the first call for its id, records a beat on every later one.
  void SetThreadHeartbeat(unsigned int threadId, std::string const& name, int timeoutSeconds)
      VEK_EXCLUDES(m_heartbeatLock);
  void RemoveThreadHeartbeat(unsigned int threadId) VEK_EXCLUDES(m_heartbeatLock);

  // Replaces the set of watched processes (pid to name) and takes their first readings.
  void SetWatcherProcess(std::map<unsigned int, std::string> processes) VEK_EXCLUDES(m_watcherLock);
  // "WatcherProcess:" followed by "(name:pid,cpuDelta)" per watched process that has a reading,
  // in pid order; empty when no process is watched.
  std::string GetWatcherProcess() VEK_EXCLUDES(m_watcherLock);

 protected:
  // One cycle of checks, everything run() does between two sleeps. A subclass (a test) may
  // drive the monitor cycle by cycle through it; it must then not start the thread.
  void RunCycle(unsigned long cycle);

  // The checks, in the order RunCycle calls them.
  void MonitorCpu(unsigned long cycle);
  bool CheckCpu(unsigned long cycle, int maxCpu, long& cpu);
  void CalcCpuUsageLevel(unsigned long cycle, unsigned int cpu);
  bool GetThreadsCpu(std::vector<long>& threadIds, std::vector<unsigned long>& cpuTimes);
  long GetHighCpuThread();
  void MonitorMemory();
  void MonitorFdCount();
  void MonitorIO(unsigned long cycle);
  void MonitorCpuLoad();
  void MonitorThreadHang() VEK_EXCLUDES(m_heartbeatLock);
  void MonitorWatcherProcess() VEK_EXCLUDES(m_watcherLock);

 private:
  IResourceMonitorEvent* Event() const { return m_pEvent.load(std::memory_order_acquire); }

  std::atomic<bool> m_bStop;
  CResourceStatistics m_statistics;
  std::atomic<IResourceMonitorEvent*> m_pEvent;  // not owned
  std::atomic<uint32_t> m_nTriggerCountForHighCpu;
  std::atomic<int32_t> m_nMaxCpu;
  std::atomic<uint32_t> m_nMaxPidCheck;
  std::atomic<uint32_t> m_nMaxIORead;
  std::atomic<uint32_t> m_nMaxIOWrite;
  std::atomic<int32_t> m_nMaxCpuLoad;
  std::atomic<int32_t> m_nMaxMem;  // MB
  std::atomic<int32_t> m_nMaxFdCount;
  std::atomic<uint32_t> m_nCpuSolarisMode;
  vek::CMutexUtil m_heartbeatLock;
  std::map<uint32_t, ThreadHeartbeatInfo> m_mapThreadHeartbeat VEK_GUARDED_BY(m_heartbeatLock);
  vek::CMutexUtil m_watcherLock;
  std::map<uint32_t, WatcherProcessResource> m_mapWatcherProcess VEK_GUARDED_BY(m_watcherLock);
  std::atomic<bool> m_bMonitorIOEnable;
  int32_t m_nCpuAccumulated;  // monitor thread only
  std::atomic<uint32_t> m_nCpuUsageLevel;
  std::atomic<uint32_t> m_nMemUsageLevel;
  std::vector<long> m_vecThreadId;                // monitor thread only: the high-CPU snapshot
  std::vector<unsigned long> m_vecThreadCpuTime;  // monitor thread only; ms, index of m_vecThreadId
  uint32_t m_nHighCpuCount;                       // monitor thread only
  uint32_t m_nPidCheckCount;                      // monitor thread only
  uint32_t m_nPidCheckDayStart;  // monitor thread only; wall-clock second, 0 = none yet
  std::atomic<int32_t> m_nThreadHangCheckTime;
  std::atomic<uint32_t> m_nLastCheckCpu;  // percent
  std::atomic<uint32_t> m_nLastCheckMem;  // KB
};
