# The fleet rig's building blocks, sourced by run_fleet.sh.
#
# A rig is a set of network namespaces named "<tag>-<host>", where the tag is "nvfl-<pid of the
# run>": one switch namespace holding a bridge, and one namespace per host (server, proxy,
# agents) joined to the bridge by a veth pair or by a delayed link (rig_host). Nothing is added
# to the namespace the run starts in: no interface, no address, no firewall table, so the rig's
# traffic stays between its own namespaces and its addresses (RIG_NET.0/24) appear nowhere else.
# The processes a rig starts run inside its namespaces and carry its tag, so removing a rig
# (rig_remove) finds each of them and stops it by its id.
#
# Faults are nftables tables, each named after its fault ("nvfl_<fault>_<host>"):
#   rig_blackhole HOST on|off   the host's firewall drops everything that arrives (SYNs vanish)
#   rig_reject HOST on|off      the host answers every TCP connection with a reset
#   rig_loss HOST PERCENT|off   the host's link (in the switch) drops PERCENT % of the IPv4
#                               packets passing in either direction (numgen random)
#   rig_cut HOST IP             the switch drops the host's TCP flows established right now
# Segmentation offloads are off on every link, so the loss rule sees real, MTU-sized packets.

RIG_PREFIX=nvfl
RIG_NET=10.197.61
# Every process of a run carries its tag in the environment, so what a killed run left running
# (a helper in the starting namespace included) is found by it; a helper that sources this file
# stays in the run that started it.
RIG_TAG="${NVFL_RUN:-$RIG_PREFIX-$$}"
RIG_DIR="${TMPDIR:-/tmp}/$RIG_TAG"
export NVFL_RUN="$RIG_TAG"

rig_ns() { echo "$RIG_TAG-$1"; }

rig_log() { echo "rig: $*" >&2; }

# Why a rig cannot be made here, or nothing when it can.
rig_unavailable_reason() {
  [ "$(id -u)" -eq 0 ] || { echo "network namespaces need root"; return; }
  local tool
  for tool in ip nft nginx ethtool vde_switch wirefilter microsocks; do
    command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] ||
      { echo "$tool is missing (scripts/install-deps.sh installs it)"; return; }
  done
  local probe="$RIG_TAG-probe"
  if ! ip netns add "$probe" 2>/dev/null; then
    echo "ip netns add fails here (no permission to make network namespaces)"
    return
  fi
  if ! ip netns exec "$probe" nft add table inet nvfl_probe 2>/dev/null; then
    ip netns del "$probe" 2>/dev/null
    echo "nftables does not work inside a network namespace here"
    return
  fi
  if ! ip -n "$probe" link add nvfl-probe type bridge 2>/dev/null; then
    ip netns del "$probe" 2>/dev/null
    echo "bridges cannot be made inside a network namespace here"
    return
  fi
  ip netns del "$probe"
}

rig_start() {
  mkdir -p "$RIG_DIR"
  local sw
  sw=$(rig_ns sw)
  ip netns add "$sw"
  ip -n "$sw" link set lo up
  ip -n "$sw" link add br0 type bridge
  ip -n "$sw" link set br0 up
}

# rig_host NAME LAST_OCTET [DELAY_MS]: a namespace joined to the bridge with address
# RIG_NET.LAST_OCTET. Its port on the bridge is "p-NAME". Without a delay the link is a veth pair.
# With one (this kernel has no netem) it is a tap device at each end, each plugged into a
# vde_switch, and between the two switches a wirefilter that holds every frame DELAY_MS
# milliseconds in each direction (so a round trip through the link takes about 4 x DELAY_MS).
rig_host() {
  local name=$1 octet=$2 delay=${3:-} ns sw dir="$RIG_DIR/vde-$1"
  ns=$(rig_ns "$name")
  sw=$(rig_ns sw)
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  if [ -z "$delay" ]; then
    ip -n "$sw" link add "p-$name" type veth peer name eth0 netns "$ns"
  else
    mkdir -p "$dir"
    ip -n "$ns" tuntap add dev eth0 mode tap
    ip -n "$sw" tuntap add dev "p-$name" mode tap
    ip netns exec "$ns" vde_switch -s "$dir/host" -t eth0 -d -p "$dir/host.pid"
    ip netns exec "$sw" vde_switch -s "$dir/switch" -t "p-$name" -d -p "$dir/switch.pid"
    ip netns exec "$sw" wirefilter -v "$dir/host:$dir/switch" -d "$delay" --daemon \
      --pidfile "$dir/wirefilter.pid"
  fi
  ip -n "$sw" link set "p-$name" master br0 up
  ip -n "$ns" addr add "$RIG_NET.$octet/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip netns exec "$ns" ethtool -K eth0 tso off gso off gro off >/dev/null 2>&1 || true
  ip netns exec "$sw" ethtool -K "p-$name" tso off gso off gro off >/dev/null 2>&1 || true
}

rig_exec() {
  local name=$1
  shift
  ip netns exec "$(rig_ns "$name")" "$@"
}

# True when something accepts TCP connections on IP:PORT, seen from host NAME.
rig_port_open() {
  rig_exec "$1" bash -c "exec 3<>/dev/tcp/$2/$3" 2>/dev/null
}

rig_wait_port() {
  local i
  for i in $(seq 100); do
    rig_port_open "$@" && return 0
    sleep 0.1
  done
  rig_log "nothing listens on $2:$3 (seen from $1)"
  return 1
}

# rig_nginx NAME IP WWW: Debian's nginx in host NAME, serving WWW on IP:80, with its own
# configuration, prefix and logs in RIG_DIR/NAME. One process, no workers, so it reads the files
# as the user that started it. /slow/ serves the same files at 2 MiB/s, /paced/ at 64 KiB/s. The
# access log has one line per request: end time, client, port, path, status, bytes sent, seconds.
rig_nginx() {
  local name=$1 ip=$2 www=$3 dir="$RIG_DIR/$1"
  local nginx_bin
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  mkdir -p "$dir/tmp"
  cat >"$dir/nginx.conf" <<EOF
daemon on;
master_process off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
worker_rlimit_nofile 16384;
events { worker_connections 8192; }
http {
  log_format fleet '\$msec \$remote_addr \$remote_port \$request_uri \$status \$bytes_sent \$request_time';
  access_log $dir/access.log fleet;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  default_type application/octet-stream;
  types { text/plain md5; }
  sendfile on;
  tcp_nopush on;
  server {
    listen $ip:80 backlog=4096;
    root $www;
    location /slow/ { alias $www/; limit_rate 2m; }
    location /paced/ { alias $www/; limit_rate 64k; }
  }
}
EOF
  rig_exec "$name" "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" \
    >>"$dir/start.log" 2>&1 || { rig_log "nginx in $name did not start: $(cat "$dir/start.log")"; return 1; }
  rig_wait_port "$name" "$ip" 80
}

# rig_socks NAME IP PORT: a SOCKS5 proxy (microsocks) in host NAME.
rig_socks() {
  local name=$1 ip=$2 port=$3
  ip netns exec "$(rig_ns "$name")" microsocks -i "$ip" -p "$port" >"$RIG_DIR/$name-socks.log" 2>&1 &
  rig_wait_port "$name" "$ip" "$port"
}

# Adds (on) or removes (off) table TABLE of family FAMILY in namespace NS; on takes the
# table's body.
rig_table() {
  local ns=$1 family=$2 table=$3 state=$4 body=${5:-}
  if [ "$state" = off ]; then
    ip netns exec "$ns" nft delete table "$family" "$table" 2>/dev/null || true
  else
    ip netns exec "$ns" nft -f - <<EOF
table $family $table {
$body
}
EOF
  fi
}

rig_blackhole() {
  rig_table "$(rig_ns "$1")" inet "nvfl_blackhole_$1" "$2" \
    '  chain input { type filter hook input priority -10; policy accept; iifname "eth0" drop; }'
}

rig_reject() {
  rig_table "$(rig_ns "$1")" inet "nvfl_reject_$1" "$2" \
    '  chain input { type filter hook input priority -10; policy accept; iifname "eth0" meta l4proto tcp reject with tcp reset; }'
}

# rig_loss HOST PERCENT|off: the bridge port of HOST loses PERCENT % of the IPv4 packets leaving
# or entering it, each packet drawn on its own. Address resolution is spared: on a real path the
# loss lies between routers, not on the segment where the neighbours resolve each other.
rig_loss() {
  local host=$1 percent=$2 state=on
  [ "$percent" = off ] && state=off
  rig_table "$(rig_ns sw)" bridge "nvfl_loss_$host" "$state" "  chain links {
    type filter hook forward priority 0; policy accept;
    iifname \"p-$host\" ether type ip numgen random mod 100 < $percent drop
    oifname \"p-$host\" ether type ip numgen random mod 100 < $percent drop
  }"
}

# rig_cut HOST IP: the TCP flows of HOST's port 80 that are established now vanish in the switch,
# both ways; the host stays reachable for new connections. Prints the flows cut.
rig_cut() {
  local host=$1 ip=$2 rules="" peer flows
  flows=$(rig_exec "$host" ss -Htn state established "( sport = :80 )" | awk '{print $4}')
  [ -n "$flows" ] || { rig_log "no established flow on $host to cut"; return 1; }
  for peer in $flows; do
    local peer_ip=${peer%:*} peer_port=${peer##*:}
    rules+="    ip saddr $ip ip daddr $peer_ip tcp sport 80 tcp dport $peer_port drop
    ip saddr $peer_ip ip daddr $ip tcp sport $peer_port tcp dport 80 drop
"
  done
  rig_table "$(rig_ns sw)" bridge "nvfl_cut_$host" on "  chain links {
    type filter hook forward priority 0; policy accept;
$rules  }"
  echo "$flows"
}

# Bytes received and sent on host NAME's link: "RX TX".
rig_link_bytes() {
  ip -n "$(rig_ns "$1")" -s -j link show dev eth0 |
    python3 -c 'import json,sys; s=json.load(sys.stdin)[0]["stats64"]; print(s["rx"]["bytes"], s["tx"]["bytes"])'
}

# The namespaces of rig TAG (default: this run's).
rig_namespaces() {
  local tag=${1:-$RIG_TAG}
  ip netns list 2>/dev/null | awk '{print $1}' | grep -E "^$tag-" || true
}

# The processes of rig TAG: those inside its namespaces and those started with its tag. The
# scan runs without the tag itself, so its own helper (grep) is not counted.
rig_processes() {
  local tag=${1:-$RIG_TAG}
  (
    unset NVFL_RUN
    {
      for ns in $(rig_namespaces "$tag"); do
        ip netns pids "$ns" 2>/dev/null
      done
      { grep -lzx -- "NVFL_RUN=$tag" /proc/[0-9]*/environ 2>/dev/null || true; } |
        sed -n 's|^/proc/\([0-9]*\)/environ$|\1|p'
    } | { grep -vx "$$" || true; } | sort -un
  )
}

# Stops every process of rig TAG (by id: TERM, then KILL), removes its namespaces (and with them
# their links and firewall tables) and its directory.
rig_remove() {
  local tag=${1:-$RIG_TAG} dir="${TMPDIR:-/tmp}/${1:-$RIG_TAG}" ns pids p i alive
  pids=$(rig_processes "$tag" | tr '\n' ' ')
  if [ -n "$pids" ]; then
    kill -TERM $pids 2>/dev/null || true
    for i in $(seq 50); do
      alive=""
      for p in $pids; do kill -0 "$p" 2>/dev/null && alive+=" $p"; done
      [ -z "$alive" ] && break
      sleep 0.1
    done
    for p in $pids; do kill -KILL "$p" 2>/dev/null || true; done
  fi
  for ns in $(rig_namespaces "$tag"); do
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$dir"
}

# What rig TAG left behind, one line each; nothing when it is gone.
rig_leftovers() {
  local tag=${1:-$RIG_TAG} ns pid
  for ns in $(rig_namespaces "$tag"); do
    echo "namespace $ns"
  done
  for pid in $(rig_processes "$tag"); do
    [ -e "/proc/$pid" ] || continue
    echo "process $pid ($(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | cut -c1-80))"
  done
  [ -e "${TMPDIR:-/tmp}/$tag" ] && echo "directory ${TMPDIR:-/tmp}/$tag"
  nft list tables 2>/dev/null | grep -E "nvfl_" | sed 's/^/table in the starting namespace: /'
  true
}

# True while the run with id PID still runs (a run_fleet.sh).
rig_run_alive() {
  [ -r "/proc/$1/cmdline" ] && tr '\0' ' ' <"/proc/$1/cmdline" | grep -q "run_fleet.sh"
}

# Removes the rigs of earlier runs that are no longer running (an interrupted or killed run),
# found by the name prefix of their namespaces and directories.
rig_remove_stale() {
  local tags="" tag pid
  tags=$( (ip netns list 2>/dev/null | awk '{print $1}'; ls "${TMPDIR:-/tmp}" 2>/dev/null) |
    sed -n "s/^\($RIG_PREFIX-[0-9][0-9]*\)\(-.*\)\{0,1\}$/\1/p" | sort -u)
  for tag in $tags; do
    pid=${tag#"$RIG_PREFIX"-}
    [ "$pid" = "$$" ] && continue
    rig_run_alive "$pid" && continue
    rig_log "removing what the stopped run $pid left: $(rig_leftovers "$tag" | tr '\n' ';')"
    rig_remove "$tag"
  done
}
