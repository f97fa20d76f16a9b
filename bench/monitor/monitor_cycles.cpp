// Runs many monitor cycles back to back and reports the resident size after a warm-up and at
// the end, to show that a cycle keeps nothing: monitor_cycles [COUNT] [busy|quiet] [LOG]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "MonitorBenchSupport.h"

int main(int argc, char** argv) {
  using namespace monitorbench;
  unsigned long count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  bool busy = argc > 2 && std::strcmp(argv[2], "busy") == 0;
  LogToFile(argc > 3 ? argv[3] : "/tmp/nivex-monitor-cycles.log");
  BenchRun run(busy);
  const unsigned long warmup = 300;
  long rssWarm = 0;
  timespec cpu0{};
  for (unsigned long cycle = 0; cycle < count; ++cycle) {
    if (cycle == warmup) {
      VmRssKb();  // the first read allocates the stream buffers; the second one is the figure
      rssWarm = VmRssKb();
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
    }
    run.monitor.RunCycle(cycle);
  }
  timespec cpu1{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
  long rssEnd = VmRssKb();
  double cpuUs = ((cpu1.tv_sec - cpu0.tv_sec) * 1e9 + (cpu1.tv_nsec - cpu0.tv_nsec)) / 1e3 /
                 static_cast<double>(count - warmup);
  std::printf(
      "mode=%s cycles=%lu rss_kb_after_%lu=%ld rss_kb_end=%ld growth_kb=%ld "
      "process_cpu_us_per_cycle=%.1f events=%llu\n",
      busy ? "busy" : "quiet", count, warmup, rssWarm, rssEnd, rssEnd - rssWarm, cpuUs,
      static_cast<unsigned long long>(run.sink.Total()));
  return 0;
}
