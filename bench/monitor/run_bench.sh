#!/usr/bin/env bash
# The monitor's own cost, in one run:
#
#   bench/monitor/run_bench.sh BUILD_DIR [CYCLES]
#
# 1. Google Benchmark: CPU time of one full cycle of checks (all but the one-second sleep) on
#    the real process facts, IO check on, ten watched child processes, eight registered
#    threads; quiet (no breach), with a CPU breach every cycle, and quiet in Solaris mode (which
#    also reads the cgroup quota); beside the peer, the plain open/read/close of the same /proc
#    files (the floor no reader can go under). A summary gives each median as a ratio to the
#    peer's and the load average before and after, since a loaded machine slows both.
# 2. CYCLES (default 10000) cycles back to back, quiet and busy, each under /usr/bin/time -v:
#    resident size after a warm-up and at the end, and the peak.
set -euo pipefail

BUILD=${1:?usage: run_bench.sh BUILD_DIR [CYCLES]}
CYCLES=${2:-10000}
BENCH=$BUILD/bench/monitor/nivexMonitorBench
CYCLER=$BUILD/bench/monitor/nivexMonitorCycles
for tool in "$BENCH" "$CYCLER" /usr/bin/time; do
  [ -x "$tool" ] || { echo "missing $tool" >&2; exit 2; }
done
W=$(mktemp -d /tmp/nivex-monitor-bench-XXXXXX)
trap 'rm -rf "$W"' EXIT

echo "== one cycle: CPU time per cycle (cpu column), peer = plain /proc reads"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
MONITOR_BENCH_LOG="$W/bench.log" "$BENCH" --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$W/bench.json" --benchmark_out_format=json
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
python3 - "$W/bench.json" "$load_before" "$load_after" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
median = {r["run_name"].split("/")[0]: r["cpu_time"] for r in runs
          if r.get("aggregate_name") == "median"}
peer = median["BM_PlainProcReads"]
print(f"\n== summary (median CPU time per cycle; load average {sys.argv[2]} before, {sys.argv[3]} after)")
print(f"  {'plain /proc reads (peer)':40s} {peer:8.1f} us")
for name, us in median.items():
    if name != "BM_PlainProcReads":
        print(f"  {name[3:]:40s} {us:8.1f} us  = {us / peer:4.2f} x peer  ({us / 1000:.3f} ms)")
PY

echo
echo "== $CYCLES cycles back to back"
for mode in quiet busy; do
  /usr/bin/time -v "$CYCLER" "$CYCLES" "$mode" "$W/cycles-$mode.log" 2>"$W/time-$mode.txt"
  grep -E "Maximum resident set size" "$W/time-$mode.txt" | sed "s/^\s*/  $mode: /"
done
