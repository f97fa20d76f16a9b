#!/usr/bin/env bash
# The HTTP engine beside its peers, in one run, against a local nginx on 127.0.0.1 that this
# script starts (own configuration and prefix in a temporary directory) and stops.
#
#   bench/engine/run_engine_bench.sh [BUILD_DIR (default build)] [ROUNDS (default 5)]
#
# 1. A 256 MiB file (SIZE_MIB) into a file, ROUNDS times, in turns: `curl -s -o`, then
#    HttpGetToFile, then HttpRangeGetToFile. Wall time of each process (median of the rounds),
#    peak RSS from /usr/bin/time -v. Targets: HttpGetToFile >= 0.95x curl with peak RSS <= 32 MiB,
#    HttpRangeGetToFile >= 1.0x curl.
# 2. 20,000 GETs (COUNT) of a 1 KiB file: a plain libcurl loop reusing one easy handle and the
#    engine's Get on one thread, in alternating batches in one process (median ratio of three
#    runs); then the engine on 8 threads (best of three) against its one-thread rate, and the
#    libcurl loop on 8 threads for reference.
#    Targets: engine >= 0.9x the loop on one thread, 8 threads >= 4x the engine's one thread.
# Prints the figures and exits 1 when a target is missed. nginx's port lies in NIVEX_PORT_RANGE
# ("LOW-HIGH", scripts/shared-machine.sh).
set -euo pipefail
# shellcheck source=../nginx.sh
source "$(dirname "${BASH_SOURCE[0]}")/../nginx.sh"
# shellcheck source=../../scripts/shared-machine.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/shared-machine.sh"

BUILD=${1:-build}
ROUNDS=${2:-5}
SIZE_MIB=${SIZE_MIB:-256}
COUNT=${COUNT:-20000}
TOOL=$BUILD/bench/engine/vekHttpEngineBench
[ -x "$TOOL" ] || { echo "build $TOOL first (cmake --build $BUILD --target vekHttpEngineBench)" >&2; exit 2; }
for t in /usr/bin/time nginx curl python3; do
  command -v "$t" >/dev/null || { echo "missing $t (scripts/install-deps.sh installs it)" >&2; exit 2; }
done

W=$(mktemp -d "${TMPDIR:-/tmp}/vek-engine-bench-XXXXXX")
trap 'cleanup_nginx "$W"' EXIT

mkdir -p "$W/www" "$W/tmp" "$W/out"
head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom >"$W/www/big.bin"
head -c 1024 /dev/urandom >"$W/www/small.bin"

# start_nginx PORT: writes the configuration and starts nginx; true once it answers.
start_nginx() {
  local port=$1
  write_nginx_conf "$W" "$port" "  tcp_nopush on;
  keepalive_timeout 60s;"
  nginx -p "$W" -e "$W/error.log" -c "$W/nginx.conf" &
  NGINX_PID=$!
  for _ in $(seq 1 50); do
    if curl -s -o /dev/null "http://127.0.0.1:$port/small.bin"; then return 0; fi
    # A port another program holds makes nginx exit at once: try another one.
    if ! kill -0 "$NGINX_PID" 2>/dev/null; then
      wait "$NGINX_PID" 2>/dev/null || true
      NGINX_PID=""
      return 1
    fi
    sleep 0.1
  done
  kill "$NGINX_PID" 2>/dev/null || true
  wait "$NGINX_PID" 2>/dev/null || true
  NGINX_PID=""
  return 1
}
chmod -R a+rX "$W"
PORT=""
for _ in $(seq 1 10); do
  candidate=$(nivex_free_port)
  if start_nginx "$candidate"; then
    PORT=$candidate
    break
  fi
done
[ -n "$PORT" ] || { echo "nginx did not start:" >&2; cat "$W/error.log" >&2; exit 2; }
BIG=http://127.0.0.1:$PORT/big.bin
SMALL=http://127.0.0.1:$PORT/small.bin
curl -s -o /dev/null "$BIG"  # the file is in the page cache for every peer

# run NAME CMD...: wall time (ns) and peak RSS (KiB) of CMD appended to $W/<NAME>.txt.
run() {
  local name=$1
  shift
  rm -f "$W/out/"*
  local start end
  start=$(date +%s%N)
  if ! /usr/bin/time -v -o "$W/time.txt" "$@" >"$W/cmd.out" 2>"$W/cmd.err"; then
    echo "FAILED: $name" >&2
    cat "$W/cmd.out" "$W/cmd.err" >&2
    exit 1
  fi
  end=$(date +%s%N)
  local rss
  rss=$(awk '/Maximum resident set size/ {print $NF}' "$W/time.txt")
  echo "$((end - start)) $rss" >>"$W/$name.txt"
}

check_copy() {
  cmp -s "$1" "$W/www/big.bin" || { echo "$2: downloaded file differs" >&2; exit 1; }
}

for _ in $(seq 1 "$ROUNDS"); do
  run curl curl -s -o "$W/out/curl.bin" "$BIG"
  check_copy "$W/out/curl.bin" "curl -o"
  run get "$TOOL" file get "$BIG" "$W/out/get.bin"
  check_copy "$W/out/get.bin" HttpGetToFile
  run range "$TOOL" file range "$BIG" "$W/out/range.bin"
  check_copy "$W/out/range.bin" HttpRangeGetToFile
done
rm -f "$W/out/"*

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
max_col2() { awk 'BEGIN {m = 0} $2 > m {m = $2} END {print m}'; }
curl_ns=$(cut -d' ' -f1 "$W/curl.txt" | median)
get_ns=$(cut -d' ' -f1 "$W/get.txt" | median)
range_ns=$(cut -d' ' -f1 "$W/range.txt" | median)
curl_rss=$(max_col2 <"$W/curl.txt")
get_rss=$(max_col2 <"$W/get.txt")
range_rss=$(max_col2 <"$W/range.txt")

# Small GETs: the in-process rates printed by the tool (process start not counted). The one-thread
# pair runs both peers in alternating batches in one process; its ratio is taken per run, the
# median of three runs counts.
rate_of() { sed -n "s/^mode=$1 .* rate=\([0-9.]*\).*/\1/p" "$W/cmd.out"; }
best() { awk -v a="$1" -v b="$2" 'BEGIN {print (a > b) ? a : b}'; }
loop_best=0 one_best=0 eight_best=0 curl8_best=0
: >"$W/pair_ratios.txt"
for _ in 1 2 3; do
  run pair "$TOOL" pair "$COUNT" "$SMALL"
  loop_rate=$(rate_of pair-curl-1t)
  one_rate=$(rate_of pair-engine-1t)
  loop_best=$(best "$loop_best" "$loop_rate")
  one_best=$(best "$one_best" "$one_rate")
  awk -v a="$one_rate" -v b="$loop_rate" 'BEGIN {printf "%.3f\n", a / b}' >>"$W/pair_ratios.txt"
  run eight "$TOOL" loop engine "$COUNT" 8 "$SMALL"
  eight_best=$(best "$eight_best" "$(rate_of loop-engine-8t)")
  run curl8 "$TOOL" loop curl "$COUNT" 8 "$SMALL"
  curl8_best=$(best "$curl8_best" "$(rate_of loop-curl-8t)")
done
pair_ratio=$(median <"$W/pair_ratios.txt")

fail=0
verdict() {  # verdict LABEL VALUE MIN
  local ok
  ok=$(awk -v v="$2" -v m="$3" 'BEGIN {print (v >= m) ? "ok" : "MISSED"}')
  [ "$ok" = ok ] || fail=1
  printf '  %-52s %8s   (target >= %s) %s\n' "$1" "$2" "$3" "$ok"
}
mib_s() { awk -v ns="$1" -v mib="$SIZE_MIB" 'BEGIN {printf "%.0f", mib / (ns / 1e9)}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

echo "HTTP engine benchmark: $SIZE_MIB MiB file, $ROUNDS rounds (median wall time); $COUNT small GETs (best of 3)"
echo "  nginx 127.0.0.1:$PORT, $(nproc) CPUs, $(curl --version | head -n1 | cut -d' ' -f1-2)"
printf '  %-28s %8s MiB/s  peak RSS %6s KiB\n' "curl -o" "$(mib_s "$curl_ns")" "$curl_rss"
printf '  %-28s %8s MiB/s  peak RSS %6s KiB\n' "HttpGetToFile" "$(mib_s "$get_ns")" "$get_rss"
printf '  %-28s %8s MiB/s  peak RSS %6s KiB\n' "HttpRangeGetToFile" "$(mib_s "$range_ns")" "$range_rss"
printf '  %-28s %8s GET/s\n' "libcurl loop, 1 thread" "$loop_best"
printf '  %-28s %8s GET/s\n' "engine Get, 1 thread" "$one_best"
printf '  %-28s %8s GET/s\n' "engine Get, 8 threads" "$eight_best"
printf '  %-28s %8s GET/s   (for reference)\n' "libcurl loop, 8 threads" "$curl8_best"
echo "Ratios:"
verdict "HttpGetToFile / curl -o (throughput)" "$(ratio "$curl_ns" "$get_ns")" 0.95
verdict "HttpRangeGetToFile / curl -o (throughput)" "$(ratio "$curl_ns" "$range_ns")" 1.0
verdict "32 MiB / HttpGetToFile peak RSS" "$(ratio 32768 "$get_rss")" 1.0
verdict "engine Get / libcurl loop (1 thread, median of 3)" "$pair_ratio" 0.9
verdict "engine Get 8 threads / 1 thread" "$(ratio "$eight_best" "$one_best")" 4.0
exit $fail
