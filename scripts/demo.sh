#!/usr/bin/env bash
# The library's main job in one command: installs what is missing, builds nivexctl, starts
# local servers in the place of the agent's servers, on 127.0.0.1, and lets nivexctl show
# server failover, the MD5 check, the remembered server, a ranged download, the configuration
# and the resource monitor. Everything it starts is stopped at the end, also on failure or Ctrl-C.
#
# Usage: scripts/demo.sh [build-dir]      (default build-demo)
# NIVEX_JOBS sets the build's parallel jobs (default: the CPUs of the machine); NIVEX_PORT_RANGE
# ("LOW-HIGH") the ports of its servers (scripts/shared-machine.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=shared-machine.sh
source scripts/shared-machine.sh
jobs=$(nivex_jobs)
repo=$(pwd)
build=${1:-build-demo}

bold=""
plain=""
if [ -t 1 ]; then
  bold=$(printf '\033[1m')
  plain=$(printf '\033[0m')
fi

chapter() {
  echo
  echo "${bold}== $* ==${plain}"
}
say() {
  echo "$*"
}
# Shows a command and runs it; its status is returned, not fatal.
show() {
  echo "${bold}\$ $*${plain}"
  set +e
  "$@"
  local status=$?
  set -e
  return $status
}

work=""
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$work" ]; then
    bash "$repo/scripts/demo-servers.sh" stop "$work/servers" || true
    rm -rf "$work"
  fi
  if [ $status -ne 0 ]; then
    echo "demo: stopped (status $status); every server it started has been stopped." >&2
  fi
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

chapter "Preparing"
say "Installing missing Debian packages (if any) and building nivexctl in $build ..."
bash scripts/install-deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIVEX_BUILD_TESTS=OFF \
  -DNIVEX_BUILD_BENCH=OFF >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log" >&2; exit 1; }
rm -f "$build.configure.log"
cmake --build "$build" --target nivexctl -j"$jobs" >/dev/null
nivexctl_bin="$repo/$build/tools/nivexctl/nivexctl"
[ -x "$nivexctl_bin" ] || { echo "demo: $nivexctl_bin was not built" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/nivex-demo-XXXXXX")
root="$work/root"
downloads="$work/downloads"
mkdir -p "$root/globalcfg" "$downloads"
nivexctl() {
  "$nivexctl_bin" --root "$root" "$@"
}

chapter "1. The agent's servers, played by local processes"
bash scripts/demo-servers.sh start "$work/servers"
# shellcheck disable=SC1091
. "$work/servers/servers.env"
dead="127.0.0.1:$NIVEX_DEMO_DEAD_PORT"
lying="127.0.0.1:$NIVEX_DEMO_LYING_PORT"
good="127.0.0.1:$NIVEX_DEMO_GOOD_PORT"
say "An agent fetches its updates from a list of servers and must cope with servers that are"
say "down or that deliver a damaged file. Four local processes play that world:"
echo "  $dead   a server that is down (connections are refused)"
echo "  $lying   a mirror with a damaged copy of the package"
echo "  $good   a good server with the package and its \".md5\" companion file"
echo "  127.0.0.1:$NIVEX_DEMO_SOCKS_PORT   a SOCKS5 proxy that every transfer goes through"
echo "  (the package's true MD5 is $NIVEX_DEMO_PACKAGE_MD5)"

chapter "2. The configuration: domaincfg.ini"
cat >"$root/globalcfg/domaincfg.ini" <<EOF
https_enable=false
disable_default_domain=true
update_srv_domain=$dead|$lying|$good
sock5_proxy_host=127.0.0.1
sock5_proxy_port=$NIVEX_DEMO_SOCKS_PORT
EOF
say "The installation root is $root"
say "(every nivexctl below runs with --root pointing there). Its domaincfg.ini lists the three"
say "servers in the order they are tried, names the proxy, switches the HTTPS upgrade off (the"
say "local servers speak plain HTTP) and keeps the built-in default servers out of the HTTP list:"
sed 's/^/  /' "$root/globalcfg/domaincfg.ini"
say "What the library makes of the file (no TCP servers are configured, so the built-in defaults"
say "show there; the library only hands them out to the agent's TCP connections):"
show nivexctl config

chapter "3. The host identity"
say "Every request carries the host's UUID in a header; the identity file is enciphered."
show nivexctl identity write 3F2504E0-4F89-11D3-9A0C-0305E82C3301
show nivexctl uuid

chapter "4. Failover and the MD5 check"
say "nivexctl downloads the package from 'the agent's servers': the URL's host is replaced by"
say "each server of the list in turn. The dead server does not answer; the mirror answers with"
say "a damaged copy, which does not match the .md5 companion file; the good server delivers."
say "The same process then downloads it a second time: the server that delivered is"
say "remembered and tried first, so the second download takes one attempt."
url="http://updates.nivex.example$NIVEX_DEMO_PACKAGE_PATH"
show nivexctl download "$url" "$downloads/agent.bin" "$url" "$downloads/agent-again.bin"
say "Checked on our side: $(md5sum "$downloads/agent.bin" | cut -d' ' -f1) and" \
  "$(md5sum "$downloads/agent-again.bin" | cut -d' ' -f1) against $NIVEX_DEMO_PACKAGE_MD5."
say "The servers saw these requests (port, client, request, status, identity header):"
grep -F "$NIVEX_DEMO_PACKAGE_PATH" "$work/servers/nginx/access.log" | sed 's/^/  /'

chapter "5. A ranged download with progress"
say "A larger file, served slowly, downloaded by ranges straight into the file. On a terminal"
say "a progress line runs while it takes longer than a second. (A new process: nothing is"
say "remembered, so the failover runs again; the mirror does not have this file at all.)"
show nivexctl download --mode range "http://updates.nivex.example$NIVEX_DEMO_BIG_PATH" \
  "$downloads/agent-full.bin"

chapter "6. A download that fails writes nothing"
say "No server has this file. The download fails with a one-line reason and no file appears."
if show nivexctl download "http://updates.nivex.example/pkg/missing.bin" "$downloads/missing.bin"; then
  echo "demo: the download of a missing file succeeded?" >&2
  exit 1
fi
if [ -e "$downloads/missing.bin" ]; then
  echo "demo: a failed download left a file behind" >&2
  exit 1
fi
say "Exit status 5 (the servers answered, with HTTP errors only), and the download directory holds only: $(cd "$downloads" && ls -A | tr '\n' ' ')"

chapter "7. The resource monitor"
say "Any agent process can run a resource monitor: one thread that samples the process every"
say "second and reports every breach of a limit. Here it watches nivexctl itself for ten"
say "seconds with a memory limit of 1 MB, which the tool is above, so a breach is reported"
say "every other second; nginx (pid $NIVEX_DEMO_NGINX_PID) is a watched process. A report of"
say "the period comes every five seconds."
show nivexctl monitor --seconds 5 --duration 10 --max-mem 1 --io --watch "$NIVEX_DEMO_NGINX_PID"

chapter "The end"
say "Everything ran on 127.0.0.1. The servers are stopped and the temporary directory"
say "$work is removed now."
say "nivexctl --help lists every command; docs/nivexctl.md describes them."
