#!/usr/bin/env bash
# Local servers in the place of the agent's servers, on 127.0.0.1 only:
#   - a dead server: a port that refuses connections;
#   - a lying server: serves a wrong copy of the package (its ".md5" companion is the true one,
#     as a corrupt mirror would have it);
#   - a good server: serves the package, a tools package that only it has, a larger file for
#     ranged downloads (slowed down, so that a download takes a few seconds), their ".md5"
#     companions, a POST endpoint, and a redirect-info answer that sends downloads asking for
#     other locations to mirror/agent.bin;
#   - a SOCKS5 proxy (microsocks) through which the transfers go.
# Both HTTP servers are one nginx with its own configuration and prefix inside DIR.
#
# Usage: scripts/demo-servers.sh start DIR   starts everything, writes DIR/servers.env
#        scripts/demo-servers.sh stop DIR    stops what DIR/servers.env names (idempotent)
#
# DIR/servers.env (shell assignments) names the ports, the process ids, the files and their
# MD5s. Only processes this script started are stopped: each is checked by its id and name.
# The ports lie in NIVEX_PORT_RANGE ("LOW-HIGH", scripts/shared-machine.sh).
set -euo pipefail
# shellcheck source=shared-machine.sh
source "$(dirname "${BASH_SOURCE[0]}")/shared-machine.sh"

usage() {
  echo "usage: $0 start|stop DIR" >&2
  exit 2
}

[ $# -eq 2 ] || usage
action=$1
dir=$2
[ -n "$dir" ] || usage
env_file="$dir/servers.env"


# True while process $1 runs. The servers are not our children once this script has ended,
# so an ended one may linger as a zombie until it is reaped; that counts as ended.
alive() {
  local state
  state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# Stops process $1 if it still is the program named $2: TERM, then KILL after five seconds.
stop_process() {
  local pid=$1 name=$2 i
  [ -n "$pid" ] || return 0
  alive "$pid" || return 0
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$name" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 50); do
    alive "$pid" || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

stop_all() {
  [ -f "$env_file" ] || return 0
  # shellcheck disable=SC1090
  . "$env_file"
  stop_process "${NIVEX_DEMO_NGINX_PID:-}" nginx
  stop_process "${NIVEX_DEMO_SOCKS_PID:-}" microsocks
  rm -f "$env_file"
}

wait_for_port() {
  local port=$1 i
  for i in $(seq 50); do
    nivex_port_open "$port" && return 0
    sleep 0.1
  done
  return 1
}

md5_of() {
  md5sum "$1" | cut -d' ' -f1
}

start_all() {
  if [ -f "$env_file" ]; then
    echo "demo-servers: $env_file exists; stop the running servers first" >&2
    return 1
  fi
  for program in nginx microsocks md5sum; do
    command -v "$program" >/dev/null || [ -x "/usr/sbin/$program" ] || {
      echo "demo-servers: $program is missing (run scripts/install-deps.sh)" >&2
      return 1
    }
  done
  local nginx_bin
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

  mkdir -p "$dir/www/good/pkg" "$dir/www/good/big" "$dir/www/good/mirror" "$dir/www/lying/pkg" \
    "$dir/nginx/tmp"
  dir=$(cd "$dir" && pwd)
  env_file="$dir/servers.env"

  # The package, a wrong copy of the same size, and a larger file for ranged downloads.
  head -c 262144 /dev/urandom >"$dir/www/good/pkg/agent.bin"
  head -c 262144 /dev/urandom >"$dir/www/lying/pkg/agent.bin"
  head -c 3145728 /dev/urandom >"$dir/www/good/big/agent-full.bin"
  # Only the good server has the tools package.
  head -c 131072 /dev/urandom >"$dir/www/good/pkg/agent-tools.bin"
  local small_md5 big_md5 tools_md5
  small_md5=$(md5_of "$dir/www/good/pkg/agent.bin")
  big_md5=$(md5_of "$dir/www/good/big/agent-full.bin")
  tools_md5=$(md5_of "$dir/www/good/pkg/agent-tools.bin")
  echo "$small_md5" >"$dir/www/good/pkg/agent.bin.md5"
  echo "$small_md5" >"$dir/www/lying/pkg/agent.bin.md5"
  echo "$big_md5" >"$dir/www/good/big/agent-full.bin.md5"
  echo "$tools_md5" >"$dir/www/good/pkg/agent-tools.bin.md5"
  # Where the redirect-info answer sends a download that asks for other locations first.
  cp "$dir/www/good/pkg/agent.bin" "$dir/www/good/pkg/agent.bin.md5" "$dir/www/good/mirror/"

  local attempt dead_port lying_port good_port socks_port nginx_pid="" socks_pid=""
  for attempt in 1 2 3 4 5; do
    dead_port=$(nivex_free_port)
    lying_port=$(nivex_free_port)
    good_port=$(nivex_free_port)
    socks_port=$(nivex_free_port)
    if [ "$dead_port" = "$lying_port" ] || [ "$lying_port" = "$good_port" ] ||
       [ "$good_port" = "$socks_port" ] || [ "$dead_port" = "$good_port" ] ||
       [ "$dead_port" = "$socks_port" ] || [ "$lying_port" = "$socks_port" ]; then
      continue
    fi

    # One nginx process (no workers, so it needs no other user to read the files), daemonised,
    # everything it writes inside DIR/nginx.
    cat >"$dir/nginx/nginx.conf" <<EOF
daemon on;
master_process off;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log warn;
events { worker_connections 64; }
http {
  # The identity header shows which host asked.
  log_format nivex '127.0.0.1:\$server_port \$remote_addr "\$request" \$status uuid=\$http_x_nivex_uuid';
  access_log $dir/nginx/access.log nivex;
  client_body_temp_path $dir/nginx/tmp/body;
  proxy_temp_path $dir/nginx/tmp/proxy;
  fastcgi_temp_path $dir/nginx/tmp/fastcgi;
  default_type application/octet-stream;
  types { text/plain md5; }
  server {
    listen 127.0.0.1:$lying_port;
    root $dir/www/lying;
  }
  server {
    listen 127.0.0.1:$good_port;
    root $dir/www/good;
    # Slow enough that a download of the large file takes a few seconds.
    location /big/ { limit_rate 1m; }
    # The redirect-info query: every file is to be fetched from mirror/agent.bin.
    location = /file_policy/file {
      default_type application/json;
      return 200 '{"code":1,"redirectPath":"mirror/agent.bin"}';
    }
    location = /api/report {
      default_type application/json;
      return 200 '{"status":"received"}\n';
    }
  }
}
EOF
    if "$nginx_bin" -p "$dir/nginx" -c "$dir/nginx/nginx.conf" -e "$dir/nginx/error.log" \
        >>"$dir/nginx/start.log" 2>&1 && wait_for_port "$good_port" && wait_for_port "$lying_port"; then
      nginx_pid=$(cat "$dir/nginx/nginx.pid")
      # Written at once, so that a stop finds the process even if this start is interrupted.
      echo "NIVEX_DEMO_NGINX_PID=$nginx_pid" >"$env_file"
    else
      [ -f "$dir/nginx/nginx.pid" ] && stop_process "$(cat "$dir/nginx/nginx.pid")" nginx
      continue
    fi

    microsocks -i 127.0.0.1 -p "$socks_port" -b 127.0.0.1 >"$dir/socks.log" 2>&1 &
    socks_pid=$!
    echo "NIVEX_DEMO_SOCKS_PID=$socks_pid" >>"$env_file"
    if wait_for_port "$socks_port" && ! nivex_port_open "$dead_port"; then
      break
    fi
    stop_process "$socks_pid" microsocks
    stop_process "$nginx_pid" nginx
    rm -f "$env_file"
    nginx_pid=""
    socks_pid=""
  done
  if [ -z "$nginx_pid" ] || [ -z "$socks_pid" ]; then
    echo "demo-servers: the servers did not start; see $dir/nginx/start.log and $dir/nginx/error.log" >&2
    return 1
  fi

  cat >"$env_file" <<EOF
NIVEX_DEMO_DIR=$dir
NIVEX_DEMO_DEAD_PORT=$dead_port
NIVEX_DEMO_LYING_PORT=$lying_port
NIVEX_DEMO_GOOD_PORT=$good_port
NIVEX_DEMO_SOCKS_PORT=$socks_port
NIVEX_DEMO_NGINX_PID=$nginx_pid
NIVEX_DEMO_SOCKS_PID=$socks_pid
NIVEX_DEMO_PACKAGE_PATH=/pkg/agent.bin
NIVEX_DEMO_PACKAGE_MD5=$small_md5
NIVEX_DEMO_PACKAGE_SIZE=262144
NIVEX_DEMO_BIG_PATH=/big/agent-full.bin
NIVEX_DEMO_BIG_MD5=$big_md5
NIVEX_DEMO_BIG_SIZE=3145728
NIVEX_DEMO_TOOLS_PATH=/pkg/agent-tools.bin
NIVEX_DEMO_TOOLS_MD5=$tools_md5
NIVEX_DEMO_TOOLS_SIZE=131072
NIVEX_DEMO_POST_PATH=/api/report
NIVEX_DEMO_REDIRECT_PATH=/mirror/agent.bin
EOF
}

case "$action" in
  start) start_all ;;
  stop) stop_all ;;
  *) usage ;;
esac
