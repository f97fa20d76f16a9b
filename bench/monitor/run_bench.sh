#!/usr/bin/env bash
# The monitor's own cost, in one run:
#
#   bench/monitor/run_bench.sh BUILD_DIR [CYCLES]
#
# 1. Google Benchmark: CPU time of one full cycle of checks (all but the one-second sleep) on
#    the real process facts, IO check on, ten watched child processes, eight registered
#    threads; quiet (no breach) and with a CPU breach every cycle; beside the peer, the plain
#    open/read/close of the same /proc files (the floor no reader can go under).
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
MONITOR_BENCH_LOG="$W/bench.log" "$BENCH" --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true

echo
echo "== $CYCLES cycles back to back"
for mode in quiet busy; do
  /usr/bin/time -v "$CYCLER" "$CYCLES" "$mode" "$W/cycles-$mode.log" 2>"$W/time-$mode.txt"
  grep -E "Maximum resident set size" "$W/time-$mode.txt" | sed "s/^\s*/  $mode: /"
done
