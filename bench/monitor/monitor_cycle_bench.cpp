// CPU time of one monitor cycle (every check but the one-second sleep) on the real process
// facts, with the IO check on, ten watched processes and eight registered threads, beside the
// plain /proc reads of the same cycle; quiet, with a CPU breach every cycle, and in Solaris mode.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "MonitorBenchSupport.h"

namespace {

using namespace monitorbench;

void RunMonitorCycles(benchmark::State& state, bool busy, bool solaris = false) {
  BenchRun run(busy, solaris);
  unsigned long cycle = 0;
  for (auto _ : state) {
    run.monitor.RunCycle(cycle++);
  }
  state.counters["events_per_cycle"] =
      benchmark::Counter(static_cast<double>(run.sink.Total()) / static_cast<double>(cycle));
}

void BM_MonitorCycle_Quiet(benchmark::State& state) { RunMonitorCycles(state, false); }
void BM_MonitorCycle_CpuBreachEveryCycle(benchmark::State& state) { RunMonitorCycles(state, true); }
// Solaris mode reads the process's cgroup and the CPU quotas along its path in every cycle.
void BM_MonitorCycle_QuietSolarisMode(benchmark::State& state) {
  RunMonitorCycles(state, false, true);
}

// The floor: the same files, read and not parsed.
void BM_PlainProcReads(benchmark::State& state) {
  Children children(10);
  RawProcReads raw(children.Watched());
  unsigned long cycle = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    bytes += raw.Cycle(cycle++);
  }
  benchmark::DoNotOptimize(bytes);
}

// Cycles are counted in thirties so that every check runs in its share (load and descriptors
// every thirtieth cycle, memory every second).
BENCHMARK(BM_PlainProcReads)->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MonitorCycle_Quiet)->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MonitorCycle_CpuBreachEveryCycle)->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MonitorCycle_QuietSolarisMode)->Iterations(3000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  const char* log = std::getenv("MONITOR_BENCH_LOG");
  LogToFile(log != nullptr ? log : "/tmp/nivex-monitor-bench.log");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
