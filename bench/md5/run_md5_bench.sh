#!/usr/bin/env bash
# MD5 throughput of GetFileMD5BySlice_s against md5sum on one 256 MiB file, both run in turns in
# this one run (page cache warm, same file, same machine state), plus the peak memory of each.
# Usage: bench/md5/run_md5_bench.sh [build dir, default build] [rounds, default 7]
# Exits 1 when the median throughput ratio falls below 0.9 of md5sum.
set -euo pipefail
build=${1:-build}
rounds=${2:-7}
tool=$build/bench/md5/vekMd5Bench
[ -x "$tool" ] || { echo "build $tool first (cmake --build $build --target vekMd5Bench)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/nivex-md5-XXXXXX")
trap 'rm -rf "$work"' EXIT
file=$work/blob
size_mib=256
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$file"
cat "$file" >/dev/null  # both tools read from the page cache

# Digests must agree before any figure counts.
ours=$("$tool" "$file" | cut -d' ' -f1)
peer=$(md5sum "$file" | cut -d' ' -f1)
[ "$ours" = "$peer" ] || { echo "digest mismatch: ours $ours, md5sum $peer" >&2; exit 1; }

elapsed_ns() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $((end - start))
}

ours_times=()
peer_times=()
for ((i = 0; i < rounds; i++)); do
  # Alternate which goes first, so neither always meets a just-warmed CPU.
  if ((i % 2 == 0)); then
    peer_times+=("$(elapsed_ns md5sum "$file")")
    ours_times+=("$(elapsed_ns "$tool" "$file")")
  else
    ours_times+=("$(elapsed_ns "$tool" "$file")")
    peer_times+=("$(elapsed_ns md5sum "$file")")
  fi
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
best() { printf '%s\n' "$@" | sort -n | head -n1; }
peak_kib() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F: '/Maximum resident set size/ {gsub(/ /,"",$2); print $2}'; }

ours_med=$(median "${ours_times[@]}")
peer_med=$(median "${peer_times[@]}")
ours_best=$(best "${ours_times[@]}")
peer_best=$(best "${peer_times[@]}")
mibps() { awk -v s="$size_mib" -v ns="$1" 'BEGIN {printf "%.0f", s / (ns / 1e9)}'; }
ratio=$(awk -v o="$ours_med" -v p="$peer_med" 'BEGIN {printf "%.3f", p / o}')
ratio_best=$(awk -v o="$ours_best" -v p="$peer_best" 'BEGIN {printf "%.3f", p / o}')

printf 'MD5 of a %d MiB file, %d rounds each, alternating\n' "$size_mib" "$rounds"
printf '%-28s %10s %10s %12s\n' tool "median" "best" "peak RSS"
printf '%-28s %7s MiB/s %5s MiB/s %8s KiB\n' "GetFileMD5BySlice_s 100Kx10" "$(mibps "$ours_med")" "$(mibps "$ours_best")" "$(peak_kib "$tool" "$file")"
printf '%-28s %7s MiB/s %5s MiB/s %8s KiB\n' "md5sum" "$(mibps "$peer_med")" "$(mibps "$peer_best")" "$(peak_kib md5sum "$file")"
printf 'throughput ratio (ours / md5sum): median %s, best %s (target >= 0.9)\n' "$ratio" "$ratio_best"
awk -v r="$ratio" 'BEGIN {exit !(r >= 0.9)}'
