// A resource monitor with an event sink.
//
//   monitor SECONDS
//
// CResourceMonitor is a thread of its own, named "Monitor", that samples this process once a
// second and calls the sink for every breach of a limit. The limits here make breaches come at
// once: a memory limit of 1 MB (checked every other second) and a heartbeat that the main thread
// stops giving (a hang). Events arrive on the monitor thread with no lock of the monitor held,
// so a handler may call the monitor; it should return quickly, as the next check waits for it.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "nivexCommon.h"

namespace {

class CPrintingSink : public IResourceMonitorEvent {
 public:
  void OnCpuHigh(unsigned int cpu) override { Say("OnCpuHigh, percent", cpu); }
  void OnCpuHighTriggered(long cpu, long threadId) override {
    Say("OnCpuHighTriggered, percent", cpu);
    Say("  busiest thread", threadId);
  }
  void OnMemoryHigh(unsigned int limitKb) override { Say("OnMemoryHigh, limit KB", limitKb); }
  void OnIOHigh(unsigned int, unsigned int, unsigned int read, unsigned int write,
                const std::string& watched) override {
    Say("OnIOHigh, KB/s read", read);
    Say(("  KB/s written; " + watched).c_str(), write);
  }
  void OnFdCountHigh(unsigned int fdCount) override { Say("OnFdCountHigh", fdCount); }
  void OnThreadHang(unsigned int threadId, const std::string& message) override {
    Say(("OnThreadHang (" + message + "), thread").c_str(), threadId);
  }
  void OnCpuLoadHigh(float load) override { Say("OnCpuLoadHigh, load x100", load * 100); }

 private:
  static void Say(const char* what, long long value) {
    std::printf("[thread %d] %s %lld\n", static_cast<int>(gettid()), what, value);
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc == 2 ? std::atoi(argv[1]) : 0;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: %s SECONDS\n", argv[0]);
    return 2;
  }
  CPrintingSink sink;                 // ours: the monitor never deletes it
  CResourceMonitor monitor;           // default limits; no thread yet
  monitor.SetMaxMem(1);               // MB: this process is above it
  monitor.SetThreadHangCheckTime(2);  // look for hung threads every 2 cycles (default 90)
  if (!monitor.StartMonitor(&sink)) return 1;

  // A heartbeat id is any number that names the thread to you; the kernel thread id (gettid)
  // is the one the log lines show. Registered on the first call, a beat on every later one.
  const unsigned int self = static_cast<unsigned int>(gettid());
  monitor.SetThreadHeartbeat(self, "main", 1);  // hung after more than 1 s without a beat
  std::printf("main thread %u, monitoring for %d s\n", self, seconds);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));  // no beats: a "hang"

  ResourceMonitorInfo info;  // the figures since the start; the fetch starts a new period
  monitor.FetchResourceMonitorInfo(info);
  std::printf("report: memory max %u KB, mean %u KB; CPU max %u %%, mean %u %%\n", info.nMaxMem,
              info.nAvgMem, info.nMaxCpu, info.nAvgCpu);
  monitor.RemoveThreadHeartbeat(self);
  const bool stopped = monitor.StopMonitor();  // waits for the current cycle, about 1 s at most
  std::printf("monitor %s\n", stopped ? "stopped" : "could not be stopped");
  return stopped ? 0 : 1;
}
