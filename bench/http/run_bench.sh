#!/usr/bin/env bash
# Runs the transfer benchmarks of the HTTP work beside their peers, in one run, against a local
# nginx on 127.0.0.1 that this script starts and stops.
#
#   bench/http/run_bench.sh BUILD_DIR [SIZE_MIB] [ROUNDS]
#
# 1. A SIZE_MIB (default 256) file with its ".md5" companion, ROUNDS (default 3) times each,
#    interleaved: the peer `curl -s -o FILE URL && md5sum FILE`, then DownLoadFile (through
#    memory), DownLoadRangeFile and DownloadFileWithResumable, all with MD5 verification. Wall
#    time and peak RSS from /usr/bin/time -v; medians of the wall times.
# 2. BUFFER_COUNT (default 20000) GETs of a 1 KiB file: the plain libcurl reuse loop, then
#    DownLoadBuffer without MD5 logging at level 4 into a file, twice each, interleaved.
# 3. Failover: five server domains that refuse connections listed before nginx; the latency of
#    the first request and the mean of the later ones.
set -euo pipefail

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
NGINX_PID=""
cleanup() {
  if [ -n "$NGINX_PID" ]; then
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
  fi
  rm -rf "$W"
}
trap cleanup EXIT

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
cat >"$W/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $W/nginx.pid;
error_log $W/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $W/tmp/body;
  proxy_temp_path $W/tmp/proxy;
  fastcgi_temp_path $W/tmp/fastcgi;
  uwsgi_temp_path $W/tmp/uwsgi;
  scgi_temp_path $W/tmp/scgi;
  server {
    listen 127.0.0.1:$PORT;
    root $W/www;
  }
}
EOF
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
for round in $(seq 1 "$ROUNDS"); do
  rm -f "$W/out/"*
  measure curl_md5sum sh -c "curl -s -o '$W/out/peer.bin' '$URL' && md5sum '$W/out/peer.bin' >/dev/null"
  rm -f "$W/out/"*
  measure DownLoadFile "$BENCH" file memory "$HOST" big.bin "$W/out/memory.bin"
  cmp -s "$W/out/memory.bin" "$W/www/big.bin" || { echo "DownLoadFile content differs" >&2; exit 1; }
  rm -f "$W/out/"*
  measure DownLoadRangeFile "$BENCH" file range "$HOST" big.bin "$W/out/range.bin"
  cmp -s "$W/out/range.bin" "$W/www/big.bin" || { echo "DownLoadRangeFile content differs" >&2; exit 1; }
  rm -f "$W/out/"*
  measure DownloadFileWithResumable "$BENCH" file resumable "$HOST" big.bin "$W/out/resumable.bin"
  cmp -s "$W/out/resumable.bin" "$W/www/big.bin" || { echo "DownloadFileWithResumable content differs" >&2; exit 1; }
done
rm -f "$W/out/"*

for round in 1 2; do
  measure curl_loop "$LOOP" "$COUNT" "http://$HOST/small.bin"
  measure DownLoadBuffer "$BENCH" buffers "$COUNT" "$HOST" small.bin "$W/out/bench.log"
  rm -f "$W/out/bench.log"*
done

DEAD=()
for _ in 1 2 3 4 5; do DEAD+=("127.0.0.1:$(free_port)"); done
measure failover "$BENCH" failover "$HOST" small.bin "${DEAD[@]}"

echo "== raw runs (name wall_s peak_rss_kib)"
cat "$W/results.txt"
echo "== program lines"
cat "$W/lines.txt"
echo "== summary (${SIZE_MIB} MiB file, medians over $ROUNDS rounds)"
python3 - "$W/results.txt" "$W/lines.txt" "$SIZE_MIB" <<'EOF'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    name, wall, rss = line.split()
    runs.setdefault(name, []).append((float(wall), int(rss)))
size_mib = int(sys.argv[3])
peer = statistics.median(w for w, _ in runs["curl_md5sum"])
peer_rss = max(r for _, r in runs["curl_md5sum"]) / 1024
print(f"curl+md5sum               wall {peer:7.3f} s  peak RSS {peer_rss:7.1f} MiB")
limits = {"DownLoadFile": 1.15 * size_mib + 32, "DownLoadRangeFile": 48,
          "DownloadFileWithResumable": 48}
for name, rss_limit in limits.items():
    wall = statistics.median(w for w, _ in runs[name])
    rss = max(r for _, r in runs[name]) / 1024
    print(f"{name:25s} wall {wall:7.3f} s  ratio {wall / peer:5.2f}x (limit 1.00x)  "
          f"peak RSS {rss:7.1f} MiB (limit {rss_limit:.1f} MiB)")
lines = [dict(kv.split("=", 1) for kv in l.split()) for l in open(sys.argv[2])]
curl = [float(l["per_second"]) for l in lines if l["mode"] == "curl"]
ours = [float(l["per_second"]) for l in lines if l["mode"] == "buffers"]
if curl and ours:
    print(f"DownLoadBuffer loop        {max(ours):8.0f}/s vs libcurl reuse loop {max(curl):8.0f}/s"
          f"  ratio {max(ours) / max(curl):5.2f}x (limit >= 0.80x; best of two runs each)")
for l in lines:
    if l["mode"] == "failover":
        print(f"failover over {l['dead']} refusing domains: first request {l['first_ms']} ms,"
              f" later requests {l['later_ms']} ms each")
EOF
