#!/usr/bin/env bash
# Runs the transfer benchmarks of the HTTP work beside their peers, in one run, against a local
# nginx on 127.0.0.1 (plain HTTP and HTTPS with a CA of its own) that this script starts and
# stops.
#
#   bench/http/run_bench.sh BUILD_DIR [SIZE_MIB] [ROUNDS]
#
# 1. A SIZE_MIB (default 256) file with its ".md5" companion, ROUNDS (default 5) rounds, each
#    measurement beside its peer in every round, every target removed before each run:
#    - the peers `curl -s -o FILE URL && md5sum FILE` and the durable one
#      `curl -s -o FILE URL && md5sum FILE && sync FILE`, and the machine's own limits for the
#      same bytes: the MD5 line (md5sum of the file from the page cache) and the durable-write
#      line (dd conv=fsync);
#    - DownLoadFile (the argument form, streamed into the file) and DownLoadFileWithErrCode (the
#      record form, which keeps the answer in strResponse), both durable, against the durable
#      peer; DownLoadRangeFile and DownloadFileWithResumable against `curl && md5sum`; a
#      download resumed from half of the file beside `curl -C - -o FILE URL && md5sum FILE`;
#    - a verified DownLoadBuffer (argument form) beside `curl -s URL | md5sum` followed by
#      `curl -s URL.md5` (the companion).
#    Wall time and peak RSS of each process from /usr/bin/time -v; ratios against the peer of
#    the same round, their median and worst.
# 2. BUFFER_COUNT (default 20000) GETs of a 1 KiB file over HTTP: the plain libcurl loop that
#    reuses one easy handle, then DownLoadBuffer without MD5 logging at level 4 into a file, then
#    DownLoadBuffer with no log file (level-4 lines off), three times each, in turns; then the
#    first form on 8 threads.
# 3. TLS_COUNT (default 5000) GETs of the same file over HTTPS, verified against the same CA
#    file: the libcurl loop with that CA against DownLoadBuffer with the HTTPS switch on and the
#    CA as its certificate file, three times each, in turns.
# 4. Failover: five server domains that refuse connections listed before nginx; the latency of
#    the first request and the mean of the later ones.
# Prints every run, then the summary with the load average at the start and at the end; exits 1
# when a target is missed (the machine may be shared: run it several times). Every port (nginx's,
# the refusing ones) lies in NIVEX_PORT_RANGE ("LOW-HIGH", scripts/shared-machine.sh).
set -euo pipefail
# shellcheck source=../nginx.sh
source "$(dirname "${BASH_SOURCE[0]}")/../nginx.sh"
# shellcheck source=../../scripts/shared-machine.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/shared-machine.sh"

BUILD=${1:?usage: run_bench.sh BUILD_DIR [SIZE_MIB] [ROUNDS]}
SIZE_MIB=${2:-256}
ROUNDS=${3:-5}
COUNT=${BUFFER_COUNT:-20000}
TLS_COUNT=${TLS_COUNT:-5000}
BENCH=$BUILD/bench/http/nivexHttpBench
LOOP=$BUILD/bench/http/nivexCurlLoop
for tool in "$BENCH" "$LOOP" /usr/bin/time nginx curl md5sum openssl sync python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)

W=$(mktemp -d /tmp/nivex-http-bench-XXXXXX)
trap 'cleanup_nginx "$W"' EXIT

mkdir -p "$W/www" "$W/tmp" "$W/out" "$W/tls"
head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom >"$W/www/big.bin"
md5sum "$W/www/big.bin" | cut -d' ' -f1 >"$W/www/big.bin.md5"
head -c 1024 /dev/urandom >"$W/www/small.bin"
md5sum "$W/www/small.bin" | cut -d' ' -f1 >"$W/www/small.bin.md5"

# A CA of the run's own and a server certificate for 127.0.0.1 signed by it.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=nivex-bench-ca \
  -keyout "$W/tls/ca.key" -out "$W/tls/ca.crt" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 \
  -keyout "$W/tls/server.key" -out "$W/tls/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$W/tls/san.ext"
openssl x509 -req -days 2 -in "$W/tls/server.csr" -CA "$W/tls/ca.crt" -CAkey "$W/tls/ca.key" \
  -CAcreateserial -extfile "$W/tls/san.ext" -out "$W/tls/server.crt" 2>/dev/null

PORT=$(nivex_free_port)
TLS_PORT=$(nivex_free_port)
while [ "$TLS_PORT" = "$PORT" ]; do TLS_PORT=$(nivex_free_port); done
HOST=127.0.0.1:$PORT
TLS_HOST=127.0.0.1:$TLS_PORT
write_nginx_conf "$W" "$PORT" "  server {
    listen 127.0.0.1:$TLS_PORT ssl;
    ssl_certificate $W/tls/server.crt;
    ssl_certificate_key $W/tls/server.key;
    ssl_session_cache shared:bench:1m;
    root $W/www;
  }"
chmod -R a+rX "$W"
nginx -p "$W" -e "$W/error.log" -c "$W/nginx.conf" &
NGINX_PID=$!
for _ in $(seq 1 50); do
  curl -s -o /dev/null "http://$HOST/small.bin" &&
    curl -s -o /dev/null --cacert "$W/tls/ca.crt" "https://$TLS_HOST/small.bin" && break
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

# same NAME FILE: the download's content must be the served file's.
same() {
  cmp -s "$2" "$W/www/big.bin" || { echo "$1: content differs" >&2; exit 1; }
}

: >"$W/results.txt"
: >"$W/lines.txt"
URL=http://$HOST/big.bin
HALF=$((SIZE_MIB * 1024 * 1024 / 2))
for round in $(seq 1 "$ROUNDS"); do
  rm -f "$W/out/"*
  measure curl_md5sum sh -c "curl -s -o '$W/out/peer.bin' '$URL' && md5sum '$W/out/peer.bin' >/dev/null"
  rm -f "$W/out/"*
  measure curl_md5sum_sync sh -c "curl -s -o '$W/out/peer.bin' '$URL' && md5sum '$W/out/peer.bin' >/dev/null && sync '$W/out/peer.bin'"
  rm -f "$W/out/"*
  measure md5_line md5sum "$W/www/big.bin"
  measure durable_line dd if="$W/www/big.bin" of="$W/out/dd.bin" bs=8M conv=fsync
  rm -f "$W/out/"*
  measure DownLoadFile "$BENCH" file memory "$HOST" big.bin "$W/out/memory.bin"
  same DownLoadFile "$W/out/memory.bin"
  rm -f "$W/out/"*
  measure DownLoadFileWithErrCode "$BENCH" file record "$HOST" big.bin "$W/out/record.bin"
  same DownLoadFileWithErrCode "$W/out/record.bin"
  rm -f "$W/out/"*
  measure DownLoadRangeFile "$BENCH" file range "$HOST" big.bin "$W/out/range.bin"
  same DownLoadRangeFile "$W/out/range.bin"
  rm -f "$W/out/"*
  measure DownloadFileWithResumable "$BENCH" file resumable "$HOST" big.bin "$W/out/resumable.bin"
  same DownloadFileWithResumable "$W/out/resumable.bin"
  rm -f "$W/out/"*
  head -c "$HALF" "$W/www/big.bin" >"$W/out/peer-half.bin"
  measure curl_resume_md5sum sh -c "curl -s -C - -o '$W/out/peer-half.bin' '$URL' && md5sum '$W/out/peer-half.bin' >/dev/null"
  rm -f "$W/out/"*
  head -c "$HALF" "$W/www/big.bin" >"$W/out/half.bin"
  measure Resumed "$BENCH" file resumable "$HOST" big.bin "$W/out/half.bin"
  same "resumed download" "$W/out/half.bin"
  rm -f "$W/out/"*
  measure curl_pipe_md5sum sh -c "curl -s '$URL' | md5sum >/dev/null && curl -s -o /dev/null '$URL.md5'"
  measure DownLoadBuffer "$BENCH" buffer "$HOST" big.bin
done
rm -f "$W/out/"*

for round in 1 2 3; do
  measure curl_loop "$LOOP" "$COUNT" "http://$HOST/small.bin"
  measure DownLoadBuffers "$BENCH" buffers "$COUNT" "$HOST" small.bin "$W/out/bench.log"
  rm -f "$W/out/bench.log"*
  measure DownLoadBuffersNoLog "$BENCH" buffers "$COUNT" "$HOST" small.bin -
done
for round in 1 2; do
  measure DownLoadBuffers8 "$BENCH" buffers "$COUNT" "$HOST" small.bin "$W/out/bench.log" 8
  rm -f "$W/out/bench.log"*
done
for round in 1 2 3; do
  measure curl_loop_tls "$LOOP" "$TLS_COUNT" "https://$TLS_HOST/small.bin" "$W/tls/ca.crt"
  measure DownLoadBuffers_tls "$BENCH" buffers "$TLS_COUNT" "$TLS_HOST" small.bin "$W/out/bench.log" 1 "$W/tls/ca.crt"
  rm -f "$W/out/bench.log"*
done

DEAD=()
for _ in 1 2 3 4 5; do DEAD+=("127.0.0.1:$(nivex_free_port)"); done
measure failover "$BENCH" failover "$HOST" small.bin "${DEAD[@]}"

echo "== raw runs (name wall_s peak_rss_kib)"
cat "$W/results.txt"
echo "== program lines"
cat "$W/lines.txt"
echo "== summary (${SIZE_MIB} MiB file, $ROUNDS rounds; load average $LOAD_START at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end, $(nproc) CPUs)"
python3 - "$W/results.txt" "$W/lines.txt" "$SIZE_MIB" <<'EOF'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    name, wall, rss = line.split()
    runs.setdefault(name, []).append((float(wall), int(rss)))
def walls(name): return [w for w, _ in runs[name]]
def wall(name): return statistics.median(walls(name))
def rss(name): return max(r for _, r in runs[name]) / 1024
missed = []
def check(label, ok):
    if not ok: missed.append(label)
    return "ok" if ok else "MISSED"
# Each round ran the measurement beside its peer: the ratio of each round, then their median and
# the worst round.
def ratios(name, peer):
    r = [w / p for w, p in zip(walls(name), walls(peer))]
    return statistics.median(r), max(r)
md5, durable = wall("md5_line"), wall("durable_line")
for name, label in [("curl_md5sum", "curl -o F && md5sum F"),
                    ("curl_md5sum_sync", "curl -o F && md5sum F && sync F"),
                    ("curl_pipe_md5sum", "curl | md5sum, then the companion"),
                    ("curl_resume_md5sum", "curl -C - -o F && md5sum F (half present)")]:
    print(f"peer {label:42s} wall {wall(name):6.3f} s (worst {max(walls(name)):6.3f})  "
          f"peak RSS {rss(name):6.1f} MiB")
print(f"MD5 line (md5sum from the page cache)           wall {md5:6.3f} s")
print(f"durable-write line (dd conv=fsync)              wall {durable:6.3f} s")
rows = [("DownLoadFile", "curl_md5sum_sync", 0.7, None, 32),
        ("DownLoadFileWithErrCode", "curl_md5sum_sync", 0.8, None, None),
        ("DownLoadRangeFile", "curl_md5sum", 0.6, None, 48),
        ("DownloadFileWithResumable", "curl_md5sum", 0.6, None, 48),
        ("Resumed", "curl_resume_md5sum", None, None, 48),
        ("DownLoadBuffer", "curl_pipe_md5sum", 1.05, 1.3, None)]
for name, peer, limit, worst_limit, rss_limit in rows:
    median, worst = ratios(name, peer)
    text = (f"{name:26s} wall {wall(name):6.3f} s (worst {max(walls(name)):6.3f})  vs {peer}: "
            f"median {median:4.2f}x, worst {worst:4.2f}x")
    if limit is not None:
        text += f" (limit {limit:.2f}x: {check(name, median <= limit)}"
        if worst_limit is not None:
            text += f"; worst {worst_limit:.2f}x: {check(name + ' worst', worst <= worst_limit)}"
        text += ")"
    text += f"  peak RSS {rss(name):6.1f} MiB"
    if rss_limit is not None:
        text += f" (limit {rss_limit} MiB: {check(name + ' RSS', rss(name) <= rss_limit)})"
    print(text)
line = max(md5, durable)
w = wall("DownLoadFile")
print(f"DownLoadFile               {w / line:4.2f}x max(MD5 line, durable-write line)"
      f" (limit 1.10x: {check('DownLoadFile vs lines', w / line <= 1.1)})")
lines = [dict(kv.split("=", 1) for kv in l.split()) for l in open(sys.argv[2])]
def rates(mode, **want):
    return [float(l["per_second"]) for l in lines
            if l["mode"] == mode and all(l.get(k) == v for k, v in want.items())]
for tls, label, count in [("0", "HTTP ", "BUFFER_COUNT"), ("1", "HTTPS", "TLS_COUNT")]:
    ours = rates("buffers", tls=tls, threads="1", log="1")
    peer = [float(l["per_second"]) for l in lines
            if l["mode"] == "curl" and l.get("tls") == tls]
    r = [o / p for o, p in zip(ours, peer)]
    print(f"1 KiB GETs over {label} ({count}) DownLoadBuffer {statistics.median(ours):7.0f}/s vs "
          f"reused libcurl handle {statistics.median(peer):7.0f}/s: ratios "
          + ", ".join(f"{x:4.2f}x" for x in r)
          + f", median {statistics.median(r):4.2f}x (limit >= 0.95x: "
          + check(f"1 KiB over {label}", statistics.median(r) >= 0.95) + ")")
    if tls == "0":
        quiet = rates("buffers", tls=tls, threads="1", log="0")
        r = [o / p for o, p in zip(quiet, peer)]
        print(f"  the same, no log file (level-4 lines off) {statistics.median(quiet):7.0f}/s: ratios "
              + ", ".join(f"{x:4.2f}x" for x in r) + f", median {statistics.median(r):4.2f}x")
one, eight = rates("buffers", tls="0", threads="1", log="1"), rates("buffers", tls="0", threads="8")
if one and eight:
    print(f"DownLoadBuffer, 8 threads  {max(eight):8.0f}/s  {max(eight) / max(one):5.2f}x one thread"
          f" (limit >= 5x: {check('8 threads', max(eight) / max(one) >= 5)})")
for l in lines:
    if l["mode"] == "failover":
        print(f"failover over {l['dead']} refusing domains: first request {l['first_ms']} ms,"
              f" later requests {l['later_ms']} ms each")
print("targets missed: " + (", ".join(missed) if missed else "none"))
sys.exit(1 if missed else 0)
EOF
