#!/usr/bin/env bash
# Runs the transfer benchmarks of the HTTP work beside their peers, in one run, against a local
# nginx on 127.0.0.1 that this script starts and stops.
#
#   bench/http/run_bench.sh BUILD_DIR [SIZE_MIB] [ROUNDS]
#
# 1. A SIZE_MIB (default 256) file with its ".md5" companion, ROUNDS (default 3) times each,
#    interleaved, every target removed before each run: the peer `curl -s -o FILE URL &&
#    md5sum FILE`, then DownLoadFile (through memory), DownLoadRangeFile and
#    DownloadFileWithResumable, all with MD5 verification; a resumed download from half of the
#    file beside its peer `curl -C - -o FILE URL && md5sum FILE`; and the machine's own limits
#    for the same bytes: the MD5 line (md5sum of the file from the page cache) and the
#    durable-write line (dd conv=fsync). Wall time and peak RSS from /usr/bin/time -v; medians.
# 2. BUFFER_COUNT (default 20000) GETs of a 1 KiB file: the plain libcurl reuse loop, then
#    DownLoadBuffer without MD5 logging at level 4 into a file, then DownLoadBuffer with no log
#    file (level-4 lines off), twice each, interleaved; then the first form on 8 threads.
# 3. Failover: five server domains that refuse connections listed before nginx; the latency of
#    the first request and the mean of the later ones.
set -euo pipefail
# shellcheck source=../nginx.sh
source "$(dirname "${BASH_SOURCE[0]}")/../nginx.sh"

BUILD=${1:?usage: run_bench.sh BUILD_DIR [SIZE_MIB] [ROUNDS]}
SIZE_MIB=${2:-256}
ROUNDS=${3:-3}
COUNT=${BUFFER_COUNT:-20000}
BENCH=$BUILD/bench/http/nivexHttpBench
LOOP=$BUILD/bench/http/nivexCurlLoop
for tool in "$BENCH" "$LOOP" /usr/bin/time nginx curl md5sum python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done

W=$(mktemp -d /tmp/nivex-http-bench-XXXXXX)
trap 'cleanup_nginx "$W"' EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

mkdir -p "$W/www" "$W/tmp" "$W/out"
head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom >"$W/www/big.bin"
md5sum "$W/www/big.bin" | cut -d' ' -f1 >"$W/www/big.bin.md5"
head -c 1024 /dev/urandom >"$W/www/small.bin"
md5sum "$W/www/small.bin" | cut -d' ' -f1 >"$W/www/small.bin.md5"

PORT=$(free_port)
HOST=127.0.0.1:$PORT
write_nginx_conf "$W" "$PORT"
chmod -R a+rX "$W"
nginx -p "$W" -e "$W/error.log" -c "$W/nginx.conf" &
NGINX_PID=$!
for _ in $(seq 1 50); do
  curl -s -o /dev/null "http://$HOST/small.bin" && break
  sleep 0.1
done

# measure NAME CMD...: runs CMD under /usr/bin/time -v; appends "NAME wall_s rss_kib" to results.
measure() {
  local name=$1
  shift
  if ! /usr/bin/time -v -o "$W/time.txt" "$@" >"$W/cmd.out" 2>"$W/cmd.err"; then
    echo "FAILED: $name" >&2
    cat "$W/cmd.out" "$W/cmd.err" >&2
    exit 1
  fi
  awk -v name="$name" '
    /Elapsed \(wall clock\) time/ {
      n = split($NF, p, ":"); s = 0
      for (i = 1; i <= n; i++) s = s * 60 + p[i]
      wall = s
    }
    /Maximum resident set size/ { rss = $NF }
    END { printf "%s %.3f %d\n", name, wall, rss }' "$W/time.txt" >>"$W/results.txt"
  grep -h '^mode=' "$W/cmd.out" >>"$W/lines.txt" || true
}

: >"$W/results.txt"
: >"$W/lines.txt"
URL=http://$HOST/big.bin
HALF=$((SIZE_MIB * 1024 * 1024 / 2))
for round in $(seq 1 "$ROUNDS"); do
  rm -f "$W/out/"*
  measure curl_md5sum sh -c "curl -s -o '$W/out/peer.bin' '$URL' && md5sum '$W/out/peer.bin' >/dev/null"
  rm -f "$W/out/"*
  measure md5_line md5sum "$W/www/big.bin"
  measure durable_line dd if="$W/www/big.bin" of="$W/out/dd.bin" bs=8M conv=fsync
  rm -f "$W/out/"*
  measure DownLoadFile "$BENCH" file memory "$HOST" big.bin "$W/out/memory.bin"
  cmp -s "$W/out/memory.bin" "$W/www/big.bin" || { echo "DownLoadFile content differs" >&2; exit 1; }
  rm -f "$W/out/"*
  measure DownLoadRangeFile "$BENCH" file range "$HOST" big.bin "$W/out/range.bin"
  cmp -s "$W/out/range.bin" "$W/www/big.bin" || { echo "DownLoadRangeFile content differs" >&2; exit 1; }
  rm -f "$W/out/"*
  measure DownloadFileWithResumable "$BENCH" file resumable "$HOST" big.bin "$W/out/resumable.bin"
  cmp -s "$W/out/resumable.bin" "$W/www/big.bin" || { echo "DownloadFileWithResumable content differs" >&2; exit 1; }
  rm -f "$W/out/"*
  head -c "$HALF" "$W/www/big.bin" >"$W/out/peer-half.bin"
  measure curl_resume_md5sum sh -c "curl -s -C - -o '$W/out/peer-half.bin' '$URL' && md5sum '$W/out/peer-half.bin' >/dev/null"
  rm -f "$W/out/"*
  head -c "$HALF" "$W/www/big.bin" >"$W/out/half.bin"
  measure Resumed "$BENCH" file resumable "$HOST" big.bin "$W/out/half.bin"
  cmp -s "$W/out/half.bin" "$W/www/big.bin" || { echo "resumed download content differs" >&2; exit 1; }
done
rm -f "$W/out/"*

for round in 1 2; do
  measure curl_loop "$LOOP" "$COUNT" "http://$HOST/small.bin"
  measure DownLoadBuffer "$BENCH" buffers "$COUNT" "$HOST" small.bin "$W/out/bench.log"
  rm -f "$W/out/bench.log"*
  measure DownLoadBufferNoLog "$BENCH" buffers "$COUNT" "$HOST" small.bin -
done
for round in 1 2; do
  measure DownLoadBuffer8 "$BENCH" buffers "$COUNT" "$HOST" small.bin "$W/out/bench.log" 8
  rm -f "$W/out/bench.log"*
done

DEAD=()
for _ in 1 2 3 4 5; do DEAD+=("127.0.0.1:$(free_port)"); done
measure failover "$BENCH" failover "$HOST" small.bin "${DEAD[@]}"

echo "== raw runs (name wall_s peak_rss_kib)"
cat "$W/results.txt"
echo "== program lines"
cat "$W/lines.txt"
echo "== summary (${SIZE_MIB} MiB file, medians over $ROUNDS rounds, load average $(cut -d' ' -f1-3 /proc/loadavg))"
python3 - "$W/results.txt" "$W/lines.txt" "$SIZE_MIB" <<'EOF'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    name, wall, rss = line.split()
    runs.setdefault(name, []).append((float(wall), int(rss)))
size_mib = int(sys.argv[3])
def wall(name): return statistics.median(w for w, _ in runs[name])
def rss(name): return max(r for _, r in runs[name]) / 1024
peer, md5, durable = wall("curl_md5sum"), wall("md5_line"), wall("durable_line")
print(f"curl+md5sum               wall {peer:7.3f} s  peak RSS {rss('curl_md5sum'):7.1f} MiB")
print(f"MD5 line (md5sum)         wall {md5:7.3f} s")
print(f"durable-write line (dd)   wall {durable:7.3f} s")
rows = [("DownLoadFile", 0.7, max(md5, durable), 1.2, "max(MD5, durable)", 1.1 * size_mib + 32),
        ("DownLoadRangeFile", 0.6, md5, 1.25, "MD5", 48),
        ("DownloadFileWithResumable", 0.6, md5, 1.25, "MD5", 48)]
for name, peer_limit, line, line_limit, line_name, rss_limit in rows:
    w = wall(name)
    print(f"{name:25s} wall {w:7.3f} s  {w / peer:5.2f}x peer (limit {peer_limit:.2f}x)  "
          f"{w / line:5.2f}x {line_name} line (limit {line_limit:.2f}x)  "
          f"peak RSS {rss(name):6.1f} MiB (limit {rss_limit:.1f} MiB)")
w, p = wall("Resumed"), wall("curl_resume_md5sum")
print(f"resumed from 50 %         wall {w:7.3f} s  {w / p:5.2f}x curl -C - + md5sum ({p:.3f} s)  "
      f"{w / md5:5.2f}x MD5 line of the whole file (limit 1.25x)  peak RSS {rss('Resumed'):6.1f} MiB")
lines = [dict(kv.split("=", 1) for kv in l.split()) for l in open(sys.argv[2])]
curl = [float(l["per_second"]) for l in lines if l["mode"] == "curl"]
ours = [float(l["per_second"]) for l in lines
        if l["mode"] == "buffers" and l.get("threads") == "1" and l.get("log") == "1"]
quiet = [float(l["per_second"]) for l in lines
         if l["mode"] == "buffers" and l.get("threads") == "1" and l.get("log") == "0"]
eight = [float(l["per_second"]) for l in lines if l["mode"] == "buffers" and l.get("threads") == "8"]
if curl and ours:
    print(f"DownLoadBuffer loop        {max(ours):8.0f}/s vs libcurl reuse loop {max(curl):8.0f}/s"
          f"  ratio {max(ours) / max(curl):5.2f}x (limit >= 0.85x; best of two runs each)")
if curl and quiet:
    print(f"  the same, no log file    {max(quiet):8.0f}/s vs libcurl reuse loop {max(curl):8.0f}/s"
          f"  ratio {max(quiet) / max(curl):5.2f}x")
if ours and eight:
    print(f"DownLoadBuffer, 8 threads  {max(eight):8.0f}/s  {max(eight) / max(ours):5.2f}x one thread"
          f" (limit >= 5x)")
for l in lines:
    if l["mode"] == "failover":
        print(f"failover over {l['dead']} refusing domains: first request {l['first_ms']} ms,"
              f" later requests {l['later_ms']} ms each")
EOF
