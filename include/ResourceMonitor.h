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
//
// The owner implements every handler (an empty one ignores its event) and keeps the sink alive
// until StopMonitor() has returned true. A handler may call the monitor (setters, getters, beats,
// the watcher text, a fetch of the report) and anything else of the library; it must not destroy
// the monitor, and StopMonitor() called from a handler cannot wait for its own thread (it answers
// false, and the thread still ends after the current cycle). An exception thrown by a handler
// ends that cycle's checks, with the level-2 line "monitor cycle N failed: ..."; the next cycle
// runs as usual.
class NIVEX_API IResourceMonitorEvent {
 public:
  virtual ~IResourceMonitorEvent();
  // A CPU sample above the limit while the consecutive count is below the trigger count.
  // cpu is the sample in percent (of one CPU, or of all in Solaris mode). Raised once a cycle (a
  // second) while the CPU stays above the limit, except at the cycles that reach the trigger
  // count.
  virtual void OnCpuHigh(unsigned int cpu) = 0;
  // The consecutive count reached the trigger count; threadId is the thread of the process that
  // used most CPU since the snapshot taken one cycle before, or -1.
  // The count then starts again, so a CPU that stays high raises it every trigger count cycles.
  // threadId is a kernel thread id of this process.
  virtual void OnCpuHighTriggered(long cpu, long threadId) = 0;
  // The memory sample is above the limit; limitKb is the limit, GetLastCheckMem() the sample.
  // The memory is checked every other cycle (about every two seconds), and the event is raised at
  // every check above the limit; GetMemUsageLevel() is 3 by then.
  virtual void OnMemoryHigh(unsigned int limitKb) = 0;
  // The read or the write rate is above its limit; watcherInfo is GetWatcherProcess().
  // Rates in KB per second of the process's storage IO, limits as set by SetMaxIO. Checked every
  // cycle while the IO check is on (SetMonitorIOEnable); a cycle over both limits raises it twice,
  // once for each.
  virtual void OnIOHigh(unsigned int maxRead, unsigned int maxWrite, unsigned int read,
                        unsigned int write, const std::string& watcherInfo) = 0;
  // The open descriptors of the process are more than the limit (SetMaxFdCount); checked every
  // thirtieth cycle (the first one included).
  virtual void OnFdCountHigh(unsigned int fdCount) = 0;
  // A registered thread missed its heartbeat; message names it with the two tick seconds.
  // threadId is the id it was registered with; message is "thread hang: NAME, current time : T,
  // last heartbeat time : B". One thread per hang check (the lowest id first), once per timeout:
  // the next report of the same thread needs another full timeout without a beat.
  virtual void OnThreadHang(unsigned int threadId, const std::string& message) = 0;
  // The machine's 15-minute load average is above the load limit (SetMaxCpuLoad; no check while
  // it is 0 or less, the default); checked every thirtieth cycle.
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
  // Waits for the current cycle to end; must not run on the monitor thread (in a handler).
  ~CResourceMonitor() override;

  // The thread body: cycles until the stop flag is seen.
  // Runs on the thread that StartMonitor starts; never call it yourself.
  void run() override;
  // Hook called at the end of every cycle with the cycle number; empty here.
  // A subclass's override runs on the monitor thread, with no lock of the monitor held, under
  // the same rules as an event handler.
  virtual void MonitorOther(unsigned long cycle);

  // Stores the sink and starts the thread unless it runs already. False when the sink is null
  // or the thread cannot be started.
  // A null sink logs "StartMonitor refused: the event sink is null" at level 3. On a running
  // monitor it only replaces the sink (true); after a StopMonitor() it starts a new thread, whose
  // cycles count from 0 again. The first cycle runs at once. Call it and StopMonitor() from one
  // thread, not from two at once.
  bool StartMonitor(IResourceMonitorEvent* event);
  // Stops the thread (waiting for the current cycle to end, about a second at most) and forgets
  // the sink. False, with the sink kept, when the thread cannot be stopped.
  // That is the case on the monitor thread itself (in a handler); the thread then still ends
  // after its cycle. True also when no thread runs. The statistics and the registered threads and
  // watched processes stay for a later StartMonitor().
  bool StopMonitor();

  // The limits. Each takes effect at the next check and may be set from any thread, running or
  // not; no value is refused (a negative one is stored as it comes). SetDefaultResourceConfig()
  // gives the defaults of a new monitor.
  //
  // CPU limit in percent of one CPU (of all the CPUs the process can use in Solaris mode); a
  // sample above it breaches. 0 or less: no CPU check (and no OnCpuHigh, no resource-limit
  // check). Default 10.
  void SetMaxCpu(int percent);
  // Memory limit in MB of resident memory; 0 or less: no memory check. Default 200.
  void SetMaxMem(int megabytes);
  // Descriptor limit; 0 or less: no descriptor check. Default 512.
  void SetMaxFdCount(int count);
  // Limit of the 15-minute load average; 0 or less: no load check. Default 0 (off).
  void SetMaxCpuLoad(int load);
  // Consecutive high CPU cycles that raise OnCpuHighTriggered. Default 5. With 2 or more the
  // busiest thread is named; 1 (or 0) raises it at every high cycle with thread -1 and no
  // OnCpuHigh; a negative count never triggers (OnCpuHigh at every high cycle).
  void SetTriggerCountForHighCpu(int count);
  // How many times a day the monitor may successfully ask vek::GetResourceLimitUtil() to put the
  // process back into its resource limit while the CPU is high. Default 100.
  void SetMaxPidCheck(int count);
  // CPU samples as a share of all the CPUs the process can use (vek::GetCpuCapacity()) instead
  // of one CPU. Default off. Process-wide in the process util (vek::GetProcessUtil()).
  void SetCpuSolarisMode(bool solarisMode);
  // IO limits in KB per second of storage read and written by the process. Default 20480 each.
  // Checked only while SetMonitorIOEnable(true).
  void SetMaxIO(int maxRead, int maxWrite);
  // Switches the IO check on or off (off by default). Not touched by SetDefaultResourceConfig.
  void SetMonitorIOEnable(bool enable);
  // Cycles between two hang checks; refused (false) below 2.
  // Default 90 (about a minute and a half); a refusal logs at level 3 and keeps the period. Not
  // touched by SetDefaultResourceConfig.
  bool SetThreadHangCheckTime(int cycles);
  // CPU 10 %, trigger count 5, Solaris mode off, memory 200 MB, descriptors 512, IO 20480 KB/s
  // each way, 100 resource-limit checks a day. The load limit, the IO switch and the hang check
  // period keep their values.
  void SetDefaultResourceConfig();
  // Every limit of config, the load limit included (ResourceConfig's defaults are those of a new
  // monitor). The IO switch and the hang check period keep their values.
  void SetMaxResourceConfig(ResourceConfig const& config);

  // The limits as set (any thread).
  int GetMaxCpu();
  int GetMaxMem();
  unsigned int GetMaxIORead();
  unsigned int GetMaxIOWrite();
  unsigned int GetMaxPidCheck();
  bool IsCpuSolarisMode();
  // The latest samples, 0 before the first: the CPU is sampled every cycle while its check is
  // on, the memory every other cycle while its check is on.
  unsigned int GetLastCheckCpu();  // percent
  unsigned int GetLastCheckMem();  // KB
  // 2 from a CPU sample above the limit until the next decision; decided every third cycle: 1
  // when the samples since the last decision sum to more than 2.4 times the limit, else 0.
  unsigned int GetCpuUsageLevel();  // 0 to 2
  // 1, 2 or 3 above 60, 80 or 90 % of the memory limit, 0 below; kept while the check is off.
  unsigned int GetMemUsageLevel();  // 0 to 3; 3 also while the memory is over its limit

  // CPU trend (CResourceStatistics): a sample is busy at 80 % of the CPU limit or more.
  // The mean of the last five closed minutes' means reached 80 % of the limit.
  bool GetAvgCpuWindowBusy();
  // The last closed minute's mean reached 80 % of the limit.
  bool GetAvgCpuMinuteBusy();
  // Any of: a busy sample within the last minute, GetAvgCpuMinuteBusy(), GetAvgCpuWindowBusy().
  bool GetCpuHighAllRound();
  // A busy sample was seen within the last hour.
  bool GetCpuBusyLastHour();
  // Fills info with the statistics of the period and starts a new period. Always true.
  bool FetchResourceMonitorInfo(ResourceMonitorInfo& info);
  // The monitor's statistics, for the owner to feed what the monitor does not: the per-device
  // IO figures (AddSysIO), which then appear in the reports. Any thread may use it; the object
  // lives as long as the monitor.
  CResourceStatistics& GetStatistics() { return m_statistics; }

  // Registers a thread on the first call for its id, records a beat on every later one.
  // threadId is any number that names the thread to the owner (the kernel thread id, gettid(),
  // matches the log lines); it comes back in OnThreadHang. name and timeoutSeconds count at
  // the registration only (later calls are beats); the thread is hung after more than
  // timeoutSeconds without a beat (a negative timeout never expires), found at the next hang
  // check (SetThreadHangCheckTime). Any thread may call it, running monitor or not; the
  // registration logs "begin to monitor thread :NAME, ID" (ID in hex) at level 4.
  void SetThreadHeartbeat(unsigned int threadId, std::string const& name, int timeoutSeconds)
      VEK_EXCLUDES(m_heartbeatLock);
  // Forgets a registered thread (nothing for an unknown id); logs at level 4. Any thread.
  void RemoveThreadHeartbeat(unsigned int threadId) VEK_EXCLUDES(m_heartbeatLock);

  // Replaces the set of watched processes (pid to name) and takes their first readings.
  // The readings run on the calling thread (one read of /proc per pid); an empty map stops
  // watching. A process that cannot be read is left out of the watcher text until it can. Any
  // thread; logs "SetWatcherProcess finish with size[N],[M]" at level 3.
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
