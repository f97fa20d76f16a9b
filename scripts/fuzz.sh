#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz as libFuzzer binaries (clang, with AddressSanitizer and
# UndefinedBehaviorSanitizer) in a build directory of their own, and runs each for a bounded
# time, several at once. The seed corpus in the repository is only read; what a run finds goes
# to <build>/fuzz-out/<target>/ (its corpus, its log, and the input of any crash).
#
# Usage: scripts/fuzz.sh [-d build-dir] [-t seconds-per-target] [-j parallel-runs] [target...]
#   defaults: build-fuzz, 60 seconds, half of NIVEX_JOBS (at least 1), every target.
# NIVEX_JOBS (default: the CPUs of the machine) also sets the build's parallel jobs.
# Exit status 0 when every target ran its time without a crash, a leak, a timeout or a failed
# invariant; 1 otherwise (the summary names the input that broke it).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=shared-machine.sh
source scripts/shared-machine.sh

build=build-fuzz
seconds=60
build_jobs=$(nivex_jobs)
jobs=$(( build_jobs / 2 ))
(( jobs >= 1 )) || jobs=1
while getopts "d:t:j:" opt; do
  case "$opt" in
    d) build=$OPTARG ;;
    t) seconds=$OPTARG ;;
    j) jobs=$OPTARG ;;
    *) echo "usage: $0 [-d build-dir] [-t seconds] [-j parallel] [target...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

# Coverage instrumentation for everything the targets link; libFuzzer's own main only for them.
fuzzflags=-fsanitize=fuzzer-no-link
# clang leaves the sanitizer runtime out of shared libraries, which the libraries' own
# "no undefined symbols" rule then refuses: link the shared runtime into them and the targets,
# and find it at run time through the rpath.
runtime=$(dirname "$(clang --print-file-name=libclang_rt.asan-x86_64.so)")
linkflags="-shared-libasan -Wl,-rpath,$runtime"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNIVEX_SANITIZE=address -DNIVEX_FUZZ=ON -DNIVEX_BUILD_BENCH=OFF -DNIVEX_BUILD_TOOLS=OFF \
  -DCMAKE_C_FLAGS="$fuzzflags" -DCMAKE_CXX_FLAGS="$fuzzflags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$linkflags" -DCMAKE_EXE_LINKER_FLAGS="$linkflags" >/dev/null
cmake --build "$build" -j"$build_jobs" --target nivex_fuzz_targets >"$build/fuzz-build.log" 2>&1 || {
  tail -40 "$build/fuzz-build.log" >&2
  exit 1
}

if (( $# > 0 )); then
  targets=("$@")
else
  targets=()
  for dir in tests/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

out="$build/fuzz-out"
mkdir -p "$out"
# The shared runtime is loaded as a dependency of the targets, not as the first library, which
# is sound for programs that load no other library at run time.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1:verify_asan_link_order=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

run_one() {
  local t=$1 dir="$out/$1"
  local inputs=("$dir/corpus" "tests/fuzz/corpus/$t")
  [[ -d "tests/fuzz/regressions/$t" ]] && inputs+=("tests/fuzz/regressions/$t")
  mkdir -p "$dir/corpus" "$dir/artifacts"
  rm -f "$dir/artifacts/"*
  # -timeout: one input taking longer is a finding; -rss_limit_mb keeps a leak from taking the
  # machine.
  "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "${inputs[@]}" >"$dir/log" 2>&1
  echo $? >"$dir/rc"
}

echo "fuzzing ${#targets[@]} targets for ${seconds}s each, $jobs at a time"
running=0
for t in "${targets[@]}"; do
  [[ -x "$build/tests/fuzz/fuzz_$t" ]] || { echo "no fuzz target $t" >&2; exit 2; }
  run_one "$t" &
  running=$((running + 1))
  if (( running >= jobs )); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

failed=0
printf '%-18s %14s %10s %8s  %s\n' target executions exec/s corpus result
for t in "${targets[@]}"; do
  dir="$out/$t"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -1)
  units=$(find "$dir/corpus" -type f | wc -l)
  artifacts=$(find "$dir/artifacts" -type f | wc -l)
  rc=$(cat "$dir/rc" 2>/dev/null || echo 1)
  result=ok
  if [[ "$rc" != 0 || "$artifacts" != 0 ]]; then
    result="FAILED (exit $rc; $(find "$dir/artifacts" -type f | head -1); log $dir/log)"
    failed=1
  fi
  printf '%-18s %14s %10s %8s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "$units" "$result"
done
exit $failed
