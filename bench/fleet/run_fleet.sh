#!/usr/bin/env bash
# The fleet rig: agents running the library against Debian's nginx in network namespaces, under
# real network faults made with nftables (and delay with vde2's wirefilter). Each scenario builds
# its rig, runs, prints its figures and checks, draws its picture and removes everything it made.
#
# Usage: bench/fleet/run_fleet.sh [--build DIR] [--out DIR] [--short] [--parallel] SCENARIO...
#   SCENARIO  blackhole  one agent; the first server blackholed (and refusing); a blackholed
#                        SOCKS5 proxy
#             loss       one agent; 10 % and 30 % loss on the only server; memory and resumable
#             cut        one agent; the server's flow cut in the middle of the transfer
#             fleet      100 agent processes, three servers: the first flaps, the second loses 10 %
#             interrupt  runs of the fleet stopped by SIGINT, SIGTERM and SIGKILL leave nothing
#             all        every scenario above; cleanup  only remove what stopped runs left
#   --build DIR  the build directory holding bench/fleet/nivexFleetAgent (default: build)
#   --out DIR    where each scenario's figures, picture and raw records go (default:
#                BUILD/fleet-results); DIR/SCENARIO/ is replaced by each run
#   --short      the form CI runs: smaller files and a shorter schedule, the same checks
#   --parallel   the scenarios run at once, each as a run of its own with its own rig (for the
#                single-agent scenarios, which mostly wait on time limits)
#   --setting KEY=VALUE  one more line for every agent's domaincfg.ini (the fleet settings,
#                remember_server_seconds=60 say); may be given several times
#
# Exit status: 0 when every check held, 1 when one failed, 77 when no rig can be made here
# (not root, no network namespaces, no nftables), 2 on a bad command line; interrupted, the run
# removes its rig and ends with 128 + the signal number.
#
# Needs root: it makes network namespaces. Nothing is added to the namespace it starts in.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
# shellcheck source=rig.sh
. "$here/rig.sh"

usage() {
  sed -n '2,26p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

build="$repo/build"
out=""
short=0
parallel=0
totals=1
scenarios=()
settings=()
while [ $# -gt 0 ]; do
  case "$1" in
    --setting)
      [ $# -ge 2 ] && [[ "$2" =~ ^[a-z_]+=[0-9]+$ ]] || { echo "run_fleet: --setting needs KEY=NUMBER" >&2; usage; }
      settings+=("$2"); shift 2 ;;
    --build) [ $# -ge 2 ] || usage; build=$2; shift 2 ;;
    --out) [ $# -ge 2 ] || usage; out=$2; shift 2 ;;
    --short) short=1; shift ;;
    --parallel) parallel=1; shift ;;
    --no-totals) totals=0; shift ;;  # a run inside --parallel: the parent prints the totals
    -h|--help) usage ;;
    blackhole|loss|cut|fleet|interrupt|cleanup) scenarios+=("$1"); shift ;;
    all) scenarios+=(blackhole loss cut fleet interrupt); shift ;;
    *) echo "run_fleet: unknown argument $1" >&2; usage ;;
  esac
done
[ ${#scenarios[@]} -gt 0 ] || usage
build=$(cd "$build" 2>/dev/null && pwd) || { echo "run_fleet: no build directory $build" >&2; exit 2; }
out=${out:-$build/fleet-results}
agent_bin="$build/bench/fleet/nivexFleetAgent"

now_ms() { date +%s%3N; }

# ---------------------------------------------------------------------------------------------
# Shared steps of the scenarios. Each scenario runs in RIG_DIR/work (removed with the rig) and
# leaves its records in $results.

SERVER_DELAY_MS=10  # each way per wirefilter: a round trip to a server takes about 40 ms
CONNECT_LIMIT_MS=10000
URL_HOST=updates.fleet.invalid  # the host the agents ask for; the failover replaces it

declare -A HOST_IP=([s1]=$RIG_NET.11 [s2]=$RIG_NET.12 [s3]=$RIG_NET.13 [p1]=$RIG_NET.21
                    [a1]=$RIG_NET.101 [a2]=$RIG_NET.102 [a3]=$RIG_NET.103 [a4]=$RIG_NET.104)

work=""
results=""
agent_pids=()

event() {
  echo "$(now_ms) $*" >>"$work/events.tsv"
}

# make_file NAME BYTES: a random file in the servers' root with its ".md5" companion; prints its
# MD5.
make_file() {
  local path="$work/www/$1" md5
  mkdir -p "$(dirname "$path")"
  head -c "$2" /dev/urandom >"$path"
  md5=$(md5sum "$path" | cut -d' ' -f1)
  echo "$md5" >"$path.md5"
  echo "$md5"
}

# servers NAME...: the server hosts with their nginx, over delayed links.
servers() {
  local name
  for name in "$@"; do
    rig_host "$name" "${HOST_IP[$name]##*.}" "$SERVER_DELAY_MS"
    rig_nginx "$name" "${HOST_IP[$name]}" "$work/www"
  done
}

# agent_root NAME "DOMAIN|DOMAIN..." [PROXY_IP PORT]: an installation root whose domaincfg.ini
# lists the servers (HTTPS off, no default domains, no redirect), and an empty download directory.
agent_root() {
  local name=$1 domains=$2 root="$work/agents/$1/root"
  mkdir -p "$root/globalcfg" "$work/agents/$1/dl"
  {
    echo "https_enable=false"
    echo "disable_default_domain=true"
    echo "disable_redirect=true"
    echo "update_srv_domain=$domains"
    if [ $# -ge 4 ]; then
      echo "sock5_proxy_host=$3"
      echo "sock5_proxy_port=$4"
    fi
    [ ${#settings[@]} -eq 0 ] || printf '%s\n' "${settings[@]}"
  } >"$root/globalcfg/domaincfg.ini"
}

target_of() { echo "$work/agents/$1/dl/pkg.bin"; }

# start_agent HOST NAME [agent options...]: one agent process inside host HOST's namespace.
start_agent() {
  local host=$1 name=$2
  shift 2
  ip netns exec "$(rig_ns "$host")" "$agent_bin" --root "$work/agents/$name/root" --name "$name" \
    --out "$work/agents/$name/records.jsonl" "$@" >>"$work/agents/$name/stderr.log" 2>&1 &
  agent_pids+=($!)
}

# wait_agents SECONDS: waits for the agents started so far; after SECONDS the ones still running
# are stopped (and named in killed.txt: the report counts them as downloads that never ended).
wait_agents() {
  local deadline=$(( $(date +%s) + $1 )) pid alive
  while :; do
    alive=0
    for pid in "${agent_pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=$((alive + 1)); done
    [ "$alive" -eq 0 ] && break
    if [ "$(date +%s)" -ge "$deadline" ]; then
      echo "run_fleet: $alive agents still running after $1 s; stopping them" >&2
      for pid in "${agent_pids[@]}"; do
        kill -0 "$pid" 2>/dev/null && { echo "$pid" >>"$work/killed.txt"; kill -KILL "$pid" 2>/dev/null || true; }
      done
      break
    fi
    sleep 0.5
  done
  for pid in "${agent_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  agent_pids=()
}

# link_bytes LABEL HOST...: the bytes each host's link received and sent, into links.tsv.
link_bytes() {
  local label=$1 host
  shift
  for host in "$@"; do
    echo "$label $host $(rig_link_bytes "$host")" >>"$work/links.tsv"
  done
}

# schedule T0_MS "SECONDS HOST FAULT on|off"...: switches the faults at their times (T0 + SECONDS)
# in the background and logs each switch as an event. A bash of its own, so it carries the run's
# tag and a clean-up finds it.
schedule() {
  local t0=$1
  shift
  T0="$t0" WORK="$work" HERE="$here" bash -c '
    . "$HERE/rig.sh"
    for entry in "$@"; do
      set -- $entry
      wait_ms=$(( T0 + $1 * 1000 - $(date +%s%3N) ))
      [ "$wait_ms" -gt 0 ] && sleep "$((wait_ms / 1000)).$(printf %03d $((wait_ms % 1000)))"
      "rig_$3" "$2" "$4"
      echo "$(date +%s%3N) $2 $3 $4" >>"$WORK/events.tsv"
    done' schedule "$@" &
}

params() {
  cat >"$results/params.json"
}

collect() {
  local f host
  cat "$work"/agents/*/records.jsonl >"$results/agents.jsonl" 2>/dev/null || : >"$results/agents.jsonl"
  for f in events.tsv links.tsv killed.txt interrupt.json; do
    [ -f "$work/$f" ] && cp "$work/$f" "$results/$f"
  done
  for host in s1 s2 s3 p1; do
    [ -f "$RIG_DIR/$host/access.log" ] && cp "$RIG_DIR/$host/access.log" "$results/access-$host.log"
  done
  for f in "$work"/agents/*/stderr.log; do
    [ -s "$f" ] && { echo "== $f"; cat "$f"; } >>"$results/agent-stderr.txt"
  done
  true
}

# ---------------------------------------------------------------------------------------------
# The scenarios.

scenario_blackhole() {
  local size=$((16 * 1024 * 1024)) md5 t0 target url
  md5=$(make_file pkg/agent.bin "$size")
  servers s1 s2
  rig_host p1 21 "$SERVER_DELAY_MS"
  rig_socks p1 "${HOST_IP[p1]}" 1080
  rig_host a1 101
  url="http://$URL_HOST/pkg/agent.bin"

  # One agent, the first server blackholed: three downloads, one after the other.
  rig_blackhole s1 on
  event s1 blackhole on
  agent_root one "${HOST_IP[s1]}|${HOST_IP[s2]}"
  target=$(target_of one)
  t0=$(( $(now_ms) + 300 ))
  start_agent a1 one --timeout 60000 --job "$t0,$url,$target,$md5" --job "0,$url,$target,$md5" \
    --job "0,$url,$target,$md5"
  wait_agents 150

  # The same server refusing instead (a reset for every connection), for comparison.
  rig_blackhole s1 off
  event s1 blackhole off
  rig_reject s1 on
  event s1 reject on
  agent_root refused "${HOST_IP[s1]}|${HOST_IP[s2]}"
  start_agent a1 refused --timeout 60000 --job "0,$url,$(target_of refused),$md5"
  wait_agents 60
  rig_reject s1 off
  event s1 reject off

  # Through the SOCKS5 proxy: once while it works, then blackholed (both servers good).
  agent_root proxied "${HOST_IP[s1]}|${HOST_IP[s2]}" "${HOST_IP[p1]}" 1080
  start_agent a1 proxied --timeout 60000 --job "0,$url,$(target_of proxied),$md5"
  wait_agents 60
  rig_blackhole p1 on
  event p1 blackhole on
  agent_root deadproxy "${HOST_IP[s1]}|${HOST_IP[s2]}" "${HOST_IP[p1]}" 1080
  start_agent a1 deadproxy --timeout 60000 --job "0,$url,$(target_of deadproxy),$md5"
  wait_agents 120

  params <<EOF
{"scenario": "blackhole", "size": $size, "md5": "$md5", "connect_limit_ms": $CONNECT_LIMIT_MS,
 "servers": {"${HOST_IP[s1]}": "s1", "${HOST_IP[s2]}": "s2"}, "proxy": "${HOST_IP[p1]}",
 "server_delay_ms": $SERVER_DELAY_MS}
EOF
}

scenario_loss() {
  local size=$((64 * 1024 * 1024)) md5 old_md5 percent url timeout resume_timeout=30000
  local calls=60 small_size=$((64 * 1024 * 1024)) small_md5 resume_url resume_md5
  md5=$(make_file pkg/agent.bin "$size")
  timeout=120000
  local small_path=pkg/agent-small.bin
  if [ "$short" -eq 1 ]; then
    # 30 % loss leaves between 5 and 900 KB/s, 200 on average: the short form's resumable
    # download fetches a smaller file there, served at no more than 64 KiB/s, so that it takes
    # several calls of 10 s however lucky the link is.
    timeout=20000 resume_timeout=10000 calls=40 small_size=$((2 * 1024 * 1024))
    small_path=paced/pkg/agent-small.bin
  fi
  small_md5=$(make_file pkg/agent-small.bin "$small_size")
  servers s1
  rig_host a1 101
  url="http://$URL_HOST/pkg/agent.bin"
  for percent in 10 30; do
    rig_loss s1 "$percent"
    event s1 loss "$percent"
    # Through memory: the target holds an older file, which a failed download must leave whole.
    agent_root "memory$percent" "${HOST_IP[s1]}"
    head -c $((1024 * 1024)) /dev/urandom >"$(target_of "memory$percent")"
    old_md5=$(md5sum "$(target_of "memory$percent")" | cut -d' ' -f1)
    start_agent a1 "memory$percent" --timeout "$timeout" \
      --job "0,$url,$(target_of "memory$percent"),$md5"
    wait_agents $((timeout / 1000 + 60))
    # Resumable: called again until it completes.
    agent_root "resume$percent" "${HOST_IP[s1]}"
    resume_url=$url resume_md5=$md5
    if [ "$percent" = 30 ]; then resume_url="http://$URL_HOST/$small_path" resume_md5=$small_md5; fi
    start_agent a1 "resume$percent" --mode resume --timeout "$resume_timeout" \
      --resume-calls "$calls" --job "0,$resume_url,$(target_of "resume$percent"),$resume_md5"
    wait_agents $(( (resume_timeout / 1000 + 25) * calls ))
    rig_loss s1 off
    event s1 loss off
  done
  params <<EOF
{"scenario": "loss", "size": $size, "md5": "$md5", "old_md5": "$old_md5",
 "resume_sizes": {"10": $size, "30": $small_size}, "resume_md5s": {"10": "$md5", "30": "$small_md5"},
 "resume_paths": {"10": "pkg/agent.bin", "30": "$small_path"},
 "timeout_ms": $timeout, "resume_timeout_ms": $resume_timeout, "resume_calls": $calls,
 "companion_limit_ms": 10000, "servers": {"${HOST_IP[s1]}": "s1"},
 "server_delay_ms": $SERVER_DELAY_MS}
EOF
}

scenario_cut() {
  local size=$((16 * 1024 * 1024)) md5 url t0 flows
  md5=$(make_file pkg/agent.bin "$size")
  servers s1 s2
  rig_host a1 101
  # /slow/ serves at 2 MiB/s, so the cut falls in the middle of the transfer.
  url="http://$URL_HOST/slow/pkg/agent.bin"
  agent_root one "${HOST_IP[s1]}|${HOST_IP[s2]}"
  t0=$(( $(now_ms) + 300 ))
  start_agent a1 one --timeout 120000 --job "$t0,$url,$(target_of one),$md5"
  while [ "$(now_ms)" -lt $((t0 + 3000)) ]; do sleep 0.1; done
  flows=$(rig_cut s1 "${HOST_IP[s1]}")
  event s1 cut "$(echo $flows)"
  wait_agents 150
  params <<EOF
{"scenario": "cut", "size": $size, "md5": "$md5", "stall_limit_ms": 30000,
 "timeout_ms": 120000, "servers": {"${HOST_IP[s1]}": "s1", "${HOST_IP[s2]}": "s2"},
 "server_delay_ms": $SERVER_DELAY_MS}
EOF
}

scenario_fleet() {
  local agents=100 size=$((16 * 1024 * 1024)) rounds timeout=60000 t0 r host i name jobs md5s=()
  local -a round_at faults
  if [ "$short" -eq 1 ]; then
    size=$((4 * 1024 * 1024))
    round_at=(0 20 72)
    faults=("15 s1 blackhole on" "68 s1 blackhole off" "80 s1 blackhole on" "86 s1 blackhole off")
  else
    round_at=(0 45 160 220 280)
    faults=("40 s1 blackhole on" "150 s1 blackhole off" "200 s1 blackhole on"
            "210 s1 blackhole off" "290 s1 blackhole on" "300 s1 blackhole off")
  fi
  rounds=${#round_at[@]}
  for r in $(seq 0 $((rounds - 1))); do md5s+=("$(make_file "pkg/agent-$r.bin" "$size")"); done
  servers s1 s2 s3
  for host in a1 a2 a3 a4; do rig_host "$host" "${HOST_IP[$host]##*.}"; done
  rig_loss s2 10
  event s2 loss 10
  link_bytes before a1 a2 a3 a4 s1 s2 s3

  t0=$(( $(now_ms) + 3000 ))
  for i in $(seq 1 "$agents"); do
    name=$(printf 'agent%03d' "$i")
    host="a$(( (i - 1) % 4 + 1 ))"
    agent_root "$name" "${HOST_IP[s1]}|${HOST_IP[s2]}|${HOST_IP[s3]}"
    jobs=()
    for r in $(seq 0 $((rounds - 1))); do
      jobs+=(--job "$((t0 + round_at[r] * 1000)),http://$URL_HOST/pkg/agent-$r.bin,$(target_of "$name"),${md5s[r]}")
    done
    start_agent "$host" "$name" --timeout "$timeout" "${jobs[@]}"
  done
  schedule "$t0" "${faults[@]}"
  local helper=$!
  wait_agents $(( round_at[rounds - 1] + 200 ))
  wait "$helper" 2>/dev/null || true
  link_bytes after a1 a2 a3 a4 s1 s2 s3

  local at_json fault_json settings_json=""
  at_json=$(printf '%s,' "${round_at[@]}")
  fault_json=$(printf '"%s",' "${faults[@]}")
  [ ${#settings[@]} -eq 0 ] || settings_json=$(printf '"%s": %s,' $(printf '%s\n' "${settings[@]}" | tr '=' ' '))
  params <<EOF
{"scenario": "fleet", "agents": $agents, "size": $size, "timeout_ms": $timeout, "t0_ms": $t0,
 "connect_limit_ms": $CONNECT_LIMIT_MS, "short_connect_limit_ms": 2000,
 "settings": {${settings_json%,}},
 "round_at_s": [${at_json%,}], "faults": [${fault_json%,}], "md5s": "$(echo "${md5s[@]}")",
 "servers": {"${HOST_IP[s1]}": "s1", "${HOST_IP[s2]}": "s2", "${HOST_IP[s3]}": "s3"},
 "agent_hosts": ["a1", "a2", "a3", "a4"], "server_delay_ms": $SERVER_DELAY_MS,
 "short": $short}
EOF
}

# A child run of the short fleet, stopped by SIGNAL once its agents run; then what it left.
interrupt_one() {
  local signal=$1 child tag i count rc left_before left_after
  local log="$work/child-$signal.log"
  # The child gets a process group of its own with SIGINT at its default, as a command run from a
  # terminal has: a shell ignores SIGINT in what it starts in the background, and that would
  # pass on to the child whatever it traps.
  python3 -c 'import os, signal, sys
os.setpgid(0, 0)
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.execvp(sys.argv[1], sys.argv[1:])' env -u NVFL_RUN bash "$0" --build "$build" \
    --out "$work/child-out" --short fleet >"$log" 2>&1 &
  child=$!
  tag="$RIG_PREFIX-$child"
  for i in $(seq 600); do
    count=$(rig_processes "$tag" | wc -l)
    [ "$count" -ge 60 ] && break
    sleep 0.1
  done
  sleep 1
  count=$(rig_processes "$tag" | wc -l)
  case "$signal" in
    INT) kill -INT -- "-$child" ;;  # Ctrl-C reaches the whole foreground group
    *) kill "-$signal" "$child" ;;
  esac
  rc=0
  { wait "$child"; } 2>/dev/null || rc=$?
  left_before=$(rig_leftovers "$tag" | wc -l)
  if [ "$signal" = KILL ]; then
    # Nothing could run in the killed script: the next run's clean-up finds what it left.
    env -u NVFL_RUN bash "$0" --build "$build" cleanup >>"$log" 2>&1 || true
  fi
  left_after=$(rig_leftovers "$tag" | sed 's/"/'"'"'/g' | awk '{printf "%s\"%s\"", (NR>1?",":""), $0}')
  printf '{"signal": "%s", "processes_at_signal": %d, "exit": %d, "leftovers_before_cleanup": %d, "leftovers": [%s]},\n' \
    "$signal" "$count" "$rc" "$left_before" "$left_after" >>"$work/interrupt.json.part"
}

scenario_interrupt() {
  local signal
  for signal in INT TERM KILL; do interrupt_one "$signal"; done
  { echo "["; sed '$ s/,$//' "$work/interrupt.json.part"; echo "]"; } >"$work/interrupt.json"
  params <<EOF
{"scenario": "interrupt"}
EOF
}

# ---------------------------------------------------------------------------------------------

run_scenario() {
  local name=$1 rc=0
  results="$out/$name"
  rm -rf "$results"
  mkdir -p "$results"
  echo "=== fleet scenario $name$([ "$short" -eq 1 ] && echo " (short form)")"
  local started=$SECONDS
  rig_start
  work="$RIG_DIR/work"
  mkdir -p "$work/www" "$work/agents"
  : >"$work/events.tsv"
  "scenario_$name"
  collect
  rig_remove
  rig_leftovers >"$results/leftovers.txt"
  echo "$((SECONDS - started))" >"$results/seconds.txt"
  python3 "$here/fleet_report.py" "$results" || rc=$?
  echo "=== $name took $((SECONDS - started)) s"
  return "$rc"
}

on_signal() {
  trap - INT TERM HUP EXIT
  echo "run_fleet: interrupted (SIG$1); removing the rig" >&2
  rig_remove
  trap - "$1"
  kill "-$1" "$$"
}

# The totals of the checks of the scenarios named, from their summaries.
print_totals() {
  python3 - "$out" "$@" <<'EOF'
import json, os, sys
out, names = sys.argv[1], sys.argv[2:]
counts = {"PASS": 0, "FAIL": 0, "XFAIL": 0, "XPASS": 0}
for name in names:
    if name == "cleanup":
        continue
    path = os.path.join(out, name, "summary.json")
    if not os.path.exists(path):
        counts["FAIL"] += 1
        print(f"fleet: {name} wrote no summary")
        continue
    for check in json.load(open(path))["checks"]:
        counts[check["status"]] += 1
known = counts["XFAIL"] + counts["XPASS"]
if known:
    print(f"fleet: {counts['XFAIL']} checks fail on a known library fault (XFAIL), "
          f"{counts['XPASS']} no longer do (XPASS)")
print(f"fleet: {counts['PASS'] + counts['XPASS']} passed, {counts['FAIL']} failed")
EOF
}

# Runs each scenario as a run of its own, all at once, and shows their outputs in turn.
run_parallel() {
  local name pid rc=0 i=0
  local -a pids=() setting_args=()
  for name in "${settings[@]}"; do setting_args+=(--setting "$name"); done
  mkdir -p "$out"
  trap 'kill -TERM "${pids[@]}" 2>/dev/null; wait; exit 143' TERM INT HUP
  for name in "${scenarios[@]}"; do
    env -u NVFL_RUN bash "$0" --build "$build" --out "$out" $([ "$short" -eq 1 ] && echo --short) \
      "${setting_args[@]}" --no-totals "$name" >"$out/$name.log" 2>&1 &
    pids+=($!)
  done
  for name in "${scenarios[@]}"; do
    wait "${pids[$i]}" || rc=1
    cat "$out/$name.log"
    rm -f "$out/$name.log"
    i=$((i + 1))
  done
  print_totals "${scenarios[@]}"
  return "$rc"
}

rig_remove_stale
if [ "${scenarios[0]}" = cleanup ]; then
  exit 0
fi
reason=$(rig_unavailable_reason)
if [ -n "$reason" ]; then
  echo "run_fleet: skipped: $reason"
  exit 77
fi
if [ ! -x "$agent_bin" ]; then
  echo "run_fleet: $agent_bin is missing; build it: cmake --build $build --target nivexFleetAgent" >&2
  exit 2
fi
if [ "$parallel" -eq 1 ] && [ ${#scenarios[@]} -gt 1 ]; then
  run_parallel
  exit $?
fi
trap 'rig_remove' EXIT
trap 'on_signal INT' INT
trap 'on_signal TERM' TERM
trap 'on_signal HUP' HUP

failed=0
for scenario in "${scenarios[@]}"; do
  [ "$scenario" = cleanup ] && continue
  run_scenario "$scenario" || failed=1
done
[ "$totals" -eq 1 ] && print_totals "${scenarios[@]}"
exit "$failed"
