// nivexctl monitor: a resource monitor running inside the tool, with its events and period
// reports on standard output.
#include <unistd.h>

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>
#include <string>

#include "Commands.h"
#include "InterruptWatcher.h"
#include "ResourceMonitor.h"
#include "vek/MutexUtil.h"
#include "vek/ProcessUtil.h"
#include "vek/StringUtil.h"

namespace nivexctl {

namespace {

// Eight characters and the terminator, so the 16 bytes suffice.
std::string ClockText() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char text[16];
  strftime(text, sizeof(text), "%H:%M:%S", &local);
  return text;
}

// Prints the monitor's events as they come, on the monitor thread; the main thread prints the
// reports through the same lock, so lines never mix.
class CEventPrinter : public IResourceMonitorEvent {
 public:
  // Keeps a reference to the monitor, which therefore has to outlive the printer; RunMonitor()
  // declares them in that order.
  CEventPrinter(bool json, CResourceMonitor& monitor) : m_bJson(json), m_monitor(monitor) {}

  void OnCpuHigh(uint32_t cpu) override {
    Json::Value event = Event("cpu_high");
    event["cpu"] = cpu;
    event["limit"] = m_monitor.GetMaxCpu();
    Print(event, "CPU high: " + std::to_string(cpu) + " % (limit " +
                     std::to_string(m_monitor.GetMaxCpu()) + " %)");
  }
  // A negative threadId means that the busiest thread is not known. The text then says "unknown",
  // while the JSON event carries the number as it came.
  void OnCpuHighTriggered(int64_t cpu, int64_t threadId) override {
    Json::Value event = Event("cpu_high_triggered");
    event["cpu"] = static_cast<Json::Int64>(cpu);
    event["thread_id"] = static_cast<Json::Int64>(threadId);
    Print(event, "CPU high for several seconds in a row: " + std::to_string(cpu) +
                     " %, busiest thread " +
                     (threadId >= 0 ? std::to_string(threadId) : "unknown"));
  }
  void OnMemoryHigh(uint32_t limitKb) override {
    // The event brings only the limit, so the amount in use is taken from the monitor's last
    // check.
    uint32_t used = m_monitor.GetLastCheckMem();
    Json::Value event = Event("memory_high");
    event["limit_kb"] = limitKb;
    event["mem_kb"] = used;
    Print(event, "memory high: " + std::to_string(used) + " KB in use, limit " +
                     std::to_string(limitKb) + " KB");
  }
  void OnIOHigh(uint32_t maxRead, uint32_t maxWrite, uint32_t read, uint32_t write,
                const std::string& watcherInfo) override {
    Json::Value event = Event("io_high");
    event["max_read"] = maxRead;
    event["max_write"] = maxWrite;
    event["read"] = read;
    event["write"] = write;
    event["watched"] = watcherInfo;
    // The text mentions the watched processes only when there is something to say; the JSON event
    // has the member even when it is empty.
    Print(event, "IO high: read " + std::to_string(read) + " (limit " + std::to_string(maxRead) +
                     "), write " + std::to_string(write) + " (limit " + std::to_string(maxWrite) +
                     ")" + (watcherInfo.empty() ? "" : "  " + watcherInfo));
  }
  void OnFdCountHigh(uint32_t fdCount) override {
    Json::Value event = Event("fd_count_high");
    event["fd_count"] = fdCount;
    Print(event, "open descriptors high: " + std::to_string(fdCount));
  }
  void OnThreadHang(uint32_t threadId, const std::string& message) override {
    Json::Value event = Event("thread_hang");
    event["thread_id"] = threadId;
    event["message"] = message;
    Print(event, "thread " + std::to_string(threadId) + " hangs: " + message);
  }
  void OnCpuLoadHigh(float load) override {
    Json::Value event = Event("cpu_load_high");
    event["load"] = load;
    char text[64];
    // std::to_string() would print six decimals, so the load is formatted here with two.
    std::snprintf(text, sizeof(text), "load average high: %.2f", load);
    Print(event, text);
  }

  // watched: the monitor's text of the watched processes (GetWatcherProcess), empty when none.
  void PrintReport(const ResourceMonitorInfo& info, double seconds, const std::string& watched)
      VEK_EXCLUDES(m_lock) {
    if (m_bJson) {
      Json::Value report = Event("report");
      report["period_seconds"] = seconds;
      report["nMaxCpu"] = info.nMaxCpu;
      report["nAvgCpu"] = info.nAvgCpu;
      report["nAvgCpu100"] = info.nAvgCpu100;
      report["nHighCpuCount"] = info.nHighCpuCount;
      report["nBusyMinuteCount"] = info.nBusyMinuteCount;
      report["nBusySampleCount"] = info.nBusySampleCount;
      report["nWritePidTimes"] = info.nWritePidTimes;
      report["nMaxIORead"] = info.nMaxIORead;
      report["nMaxIOWrite"] = info.nMaxIOWrite;
      report["nHighReadIOCount"] = info.nHighReadIOCount;
      report["nHighWriteIOCount"] = info.nHighWriteIOCount;
      report["nAvgIORead"] = info.nAvgIORead;
      report["nAvgIOWrite"] = info.nAvgIOWrite;
      report["nMaxMem"] = info.nMaxMem;
      report["nAvgMem"] = info.nAvgMem;
      report["nAvgFdCount"] = info.nAvgFdCount;
      report["fAvgCpuLoad"] = info.fAvgCpuLoad;
      report["fAvgCpuLoadPerCpu"] = info.fAvgCpuLoadPerCpu;
      if (!watched.empty()) report["watched"] = watched;
      Json::Value devices(Json::objectValue);
      for (const auto& device : info.mapSysIO) {
        Json::Value item(Json::objectValue);
        item["nMax"] = device.second.nMax;
        item["nTotal"] = device.second.nTotal;
        item["nCount"] = static_cast<Json::UInt64>(device.second.nCount);
        devices[device.first] = item;
      }
      report["mapSysIO"] = devices;
      vek::CStdLock guard(m_lock);
      PrintJsonLine(std::cout, report);
      return;
    }
    char text[1024];
    std::snprintf(text, sizeof(text),
                  "[%s] report of the last %.0f s\n"
                  "  CPU          max %u %%, mean %u.%02u %%; %u samples above the limit, "
                  "%u busy samples, %u busy minutes\n"
                  "  memory       max %u KB, mean %u KB\n"
                  "  IO           read max %u, mean %u; write max %u, mean %u; "
                  "%u reads and %u writes above the limit\n"
                  "  descriptors  mean %u open\n"
                  "  load         mean %.2f (%.2f per CPU)\n"
                  "  pid checks   %u",
                  ClockText().c_str(), seconds, info.nMaxCpu, info.nAvgCpu100 / 100,
                  info.nAvgCpu100 % 100, info.nHighCpuCount, info.nBusySampleCount,
                  info.nBusyMinuteCount, info.nMaxMem, info.nAvgMem, info.nMaxIORead,
                  info.nAvgIORead, info.nMaxIOWrite, info.nAvgIOWrite, info.nHighReadIOCount,
                  info.nHighWriteIOCount, info.nAvgFdCount, info.fAvgCpuLoad,
                  info.fAvgCpuLoadPerCpu, info.nWritePidTimes);
    vek::CStdLock guard(m_lock);
    std::cout << text << "\n";
    if (!watched.empty()) std::cout << "  watched      " << watched << "\n";
    for (const auto& device : info.mapSysIO) {
      std::cout << "  device " << device.first << ": max " << device.second.nMax << ", total "
                << device.second.nTotal << ", " << device.second.nCount << " samples\n";
    }
    std::cout.flush();
  }

 private:
  Json::Value Event(const char* name) {
    Json::Value event(Json::objectValue);
    event["type"] = name;
    event["time"] = static_cast<Json::Int64>(time(nullptr));
    return event;
  }
  void Print(const Json::Value& event, const std::string& text) VEK_EXCLUDES(m_lock) {
    vek::CStdLock guard(m_lock);
    if (m_bJson) {
      PrintJsonLine(std::cout, event);
    } else {
      std::cout << "[" << ClockText() << "] " << text << std::endl;
    }
  }

  bool m_bJson;
  CResourceMonitor& m_monitor;
  vek::CStdMutex m_lock;  // held for every write to standard output
};

// The cgroup's memory.max where it is below the monitor's memory limit: the process meets that
// limit first, while the monitor keeps judging against its own.
std::string CgroupMemoryNote(CResourceMonitor& monitor) {
  uint64_t cgroupKb = vek::GetCgroupMemoryMaxKb();
  // The monitor's limit is in MB and the cgroup's in KB, hence the factor. A limit of zero or less
  // makes this value meaningless, which is why the next line tests GetMaxMem() before it compares.
  uint64_t limitKb = static_cast<uint64_t>(monitor.GetMaxMem()) * 1024;
  // No note without a cgroup limit, without a monitor limit, or when the cgroup's is not the lower
  // one. With a limit of 512 MB (524288 KB), a cgroup value of 262144 KB gives "256 MB"; 100000 KB
  // is no whole number of MB and stays in KB.
  if (cgroupKb == 0 || monitor.GetMaxMem() <= 0 || cgroupKb >= limitKb) return std::string();
  return " (cgroup memory.max " +
         (cgroupKb % 1024 == 0 ? std::to_string(cgroupKb / 1024) + " MB"
                               : std::to_string(cgroupKb) + " KB") +
         ")";
}

// The name of a process as the tool shows it: another user's process names itself, so the
// name is escaped as the logger escapes outside text (a name holding terminal controls must not
// act on the terminal of whoever runs the tool).
std::string ProcessName(unsigned pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!in || !std::getline(in, name)) return std::string();
  return name.empty() ? "?" : vek::CStringUtil::EscapeControl(name);
}

// The run's settings from its options.
struct MonitorSettings {
  uint64_t nPeriod = 10;   // seconds between reports
  uint64_t nDuration = 0;  // 0: until interrupted
  int nMaxCpu = -1;        // -1: the monitor's default
  int nMaxMem = -1;
  int nMaxLoad = 0;  // 0: none
  bool bIo = false;
  std::map<unsigned int, std::string> mapWatched;  // pid to its name (the option's word at first)
};

MonitorSettings ParseMonitorSettings(const CParsedArgs& args) {
  MonitorSettings settings;
  settings.nPeriod = CCommandLine::ParseNumber(args.Get("seconds", "10"), 1, 86400, "--seconds");
  if (args.Has("duration")) {
    settings.nDuration = CCommandLine::ParseNumber(args.Get("duration"), 1, 31536000, "--duration");
  }
  auto limit = [&args](const char* name, uint64_t max, const char* option, int fallback) {
    return args.Has(name)
               ? static_cast<int>(CCommandLine::ParseNumber(args.Get(name), 0, max, option))
               : fallback;
  };
  settings.nMaxCpu = limit("max-cpu", 100000, "--max-cpu", -1);
  settings.nMaxMem = limit("max-mem", 2000000, "--max-mem", -1);
  settings.nMaxLoad = limit("max-load", 100000, "--max-load", 0);
  settings.bIo = args.Has("io");
  for (const auto& word : args.GetAll("watch")) {
    unsigned pid =
        static_cast<unsigned>(CCommandLine::ParseNumber(word, 1, 4194304, "--watch PID"));
    settings.mapWatched[pid] = word;
  }
  return settings;
}

// The interrupt of a run: the signal handler's thread raises it, the report loop waits on it.
class CMonitorInterrupt {
 public:
  void Raise(int signal) VEK_EXCLUDES(m_lock) {
    vek::CStdLock guard(m_lock);
    m_bInterrupted = true;
    m_nSignal = signal;
    m_wake.notify_all();
  }
  // Waits until deadline or the interrupt; true when interrupted.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) VEK_EXCLUDES(m_lock) {
    vek::CStdLock guard(m_lock);
    while (!m_bInterrupted) {
      if (guard.WaitUntil(m_wake, deadline) == std::cv_status::timeout) break;
    }
    return m_bInterrupted;
  }
  // The signal that interrupted the run; 0 when none did.
  int Signal() VEK_EXCLUDES(m_lock) {
    vek::CStdLock guard(m_lock);
    return m_nSignal;
  }

 private:
  vek::CStdMutex m_lock;
  std::condition_variable m_wake;
  bool m_bInterrupted VEK_GUARDED_BY(m_lock) = false;
  int m_nSignal VEK_GUARDED_BY(m_lock) = 0;
};

void PrintMonitorIntro(CResourceMonitor& monitor, const MonitorSettings& settings) {
  std::ostringstream intro;
  intro << "Monitoring this process (pid " << getpid() << "): CPU limit " << monitor.GetMaxCpu()
        << " %, memory limit " << monitor.GetMaxMem() << " MB" << CgroupMemoryNote(monitor)
        << ", load limit "
        << (settings.nMaxLoad > 0 ? std::to_string(settings.nMaxLoad) : std::string("none"))
        << ", IO check " << (settings.bIo ? "on" : "off");
  for (const auto& entry : settings.mapWatched)
    intro << ", watching " << entry.second << " (" << entry.first << ")";
  intro << "; a report every " << settings.nPeriod << " s";
  if (settings.nDuration > 0) intro << " for " << settings.nDuration << " s";
  std::cout << intro.str() << "." << std::endl;
}

// Prints a report every period until the duration is over, the run is interrupted or standard
// output fails.
void RunReports(CResourceMonitor& monitor, CEventPrinter& printer, CMonitorInterrupt& interrupt,
                const MonitorSettings& settings) {
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::seconds(settings.nPeriod);
  auto start = Clock::now();
  auto periodStart = start;
  auto nextReport = start + period;
  // Without --duration: until interrupted (a hundred years stands for that; the maximum time
  // point would overflow inside the wait).
  auto end = start + std::chrono::seconds(settings.nDuration > 0 ? settings.nDuration
                                                                 : uint64_t(3153600000));
  bool stop = false;
  while (!stop) {
    stop = interrupt.WaitUntil(std::min(nextReport, end));
    auto now = Clock::now();
    // Output that cannot be written ends the run; main reports it.
    stop = stop || now >= end || !std::cout.good();
    if (now >= nextReport || stop) {
      double seconds = std::chrono::duration<double>(now - periodStart).count();
      // A last report only for a period that has seen samples (one cycle is a second).
      if (now >= nextReport || seconds >= 1.0) {
        ResourceMonitorInfo info;
        monitor.FetchResourceMonitorInfo(info);
        printer.PrintReport(info, seconds, monitor.GetWatcherProcess());
      }
      periodStart = now;
      while (nextReport <= now) nextReport += period;
    }
  }
}

}  // namespace

int RunMonitor(const CParsedArgs& args, CToolContext& context) {
  RequirePositional(args, 0, 0);
  MonitorSettings settings = ParseMonitorSettings(args);
  for (auto& entry : settings.mapWatched) {
    entry.second = ProcessName(entry.first);
    if (entry.second.empty())
      return context.Fail("no process with id " + std::to_string(entry.first));
  }

  CMonitorInterrupt interrupt;
  CInterruptWatcher watcher([&interrupt](int signal) { interrupt.Raise(signal); });

  CResourceMonitor monitor;
  if (settings.nMaxCpu >= 0) monitor.SetMaxCpu(settings.nMaxCpu);
  if (settings.nMaxMem >= 0) monitor.SetMaxMem(settings.nMaxMem);
  // The monitor samples the load only while a load limit is set; without --max-load (or with
  // 0) the limit is one that no load average reaches, so the reports show the real load and no
  // event comes.
  monitor.SetMaxCpuLoad(settings.nMaxLoad > 0 ? settings.nMaxLoad
                                              : std::numeric_limits<int>::max());
  monitor.SetMonitorIOEnable(settings.bIo);
  if (!settings.mapWatched.empty()) monitor.SetWatcherProcess(settings.mapWatched);
  CEventPrinter printer(context.bJson, monitor);

  if (!context.bJson) PrintMonitorIntro(monitor, settings);
  if (!monitor.StartMonitor(&printer)) return context.Fail("cannot start the monitor thread");
  RunReports(monitor, printer, interrupt, settings);
  if (!monitor.StopMonitor()) return context.Fail("cannot stop the monitor thread");
  // Interrupted: the last report is out and the thread stopped; end as the signal would.
  const int signal = interrupt.Signal();
  if (signal != 0) CInterruptWatcher::DieBySignal(signal);
  return EXIT_STATUS_OK;
}

}  // namespace nivexctl
