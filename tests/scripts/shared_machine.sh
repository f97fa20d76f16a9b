#!/usr/bin/env bash
# Usage: shared_machine.sh SOURCE_DIR BUILD_DIR
#
# The scripts read NIVEX_JOBS and NIVEX_PORT_RANGE (scripts/shared-machine.sh): a free port is
# always one of the range, the demo's servers take theirs inside it, and test.sh, demo.sh,
# fuzz.sh and the benchmarks stop at once, saying why, on a malformed value.
set -euo pipefail
src=$1
build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/nivex-shared-machine-XXXXXX")
servers=""
cleanup() {
  [ -z "$servers" ] || bash "$src/scripts/demo-servers.sh" stop "$servers" || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# shellcheck source=../../scripts/shared-machine.sh
source "$src/scripts/shared-machine.sh"

# A range of its own inside the default one, so that a run beside this one on the machine is
# unlikely to share it.
low=$((20000 + RANDOM % 12600))
high=$((low + 99))
for _ in $(seq 200); do
  port=$(NIVEX_PORT_RANGE=$low-$high nivex_free_port)
  ((port >= low && port <= high)) || fail "port $port outside $low-$high"
done
[ "$(NIVEX_PORT_RANGE=$low-$low nivex_free_port)" = "$low" ] || nivex_port_open "$low" ||
  fail "a range of one port does not give that port"
[ "$(unset NIVEX_JOBS; nivex_jobs)" = "$(nproc)" ] || fail "NIVEX_JOBS does not default to nproc"
# The default stays below the kernel's ephemeral ports (32768 and up unless the machine says
# otherwise).
for _ in $(seq 50); do
  port=$(unset NIVEX_PORT_RANGE; nivex_free_port)
  ((port >= 20000 && port <= 32767)) || fail "default port $port outside 20000-32767"
done
[ "$(NIVEX_JOBS=3 nivex_jobs)" = 3 ] || fail "NIVEX_JOBS=3 is not 3 jobs"

# Malformed values stop the caller with status 2 and a message naming the variable.
expect_refusal() {
  local variable=$1 value=$2 status
  shift 2
  status=0
  env "$variable=$value" "$@" >"$work/out" 2>&1 || status=$?
  [ "$status" -eq 2 ] || fail "$variable='$value' $*: status $status, not 2: $(cat "$work/out")"
  grep -q "^$variable must be" "$work/out" || fail "$variable='$value' $*: no reason: $(cat "$work/out")"
}
for value in 0 -1 two ""; do
  [ -z "$value" ] && continue
  expect_refusal NIVEX_JOBS "$value" bash -c "source '$src/scripts/shared-machine.sh'; jobs=\$(nivex_jobs)"
done
for value in 80-90 9000 60000-70000 50000-40000 x-y; do
  expect_refusal NIVEX_PORT_RANGE "$value" bash -c "source '$src/scripts/shared-machine.sh'; port=\$(nivex_free_port)"
done
# Before they build or start anything: no build directory appears.
expect_refusal NIVEX_JOBS 0 bash "$src/scripts/test.sh" "$work/build-test"
expect_refusal NIVEX_JOBS 0 bash "$src/scripts/demo.sh" "$work/build-demo"
expect_refusal NIVEX_JOBS 0 bash "$src/scripts/fuzz.sh" -d "$work/build-fuzz"
for dir in build-test build-demo build-fuzz; do
  [ ! -e "$work/$dir" ] || fail "$dir was made before NIVEX_JOBS was refused"
done
if [ -x "$build/bench/http/nivexHttpBench" ] && [ -x "$build/bench/engine/vekHttpEngineBench" ]; then
  expect_refusal NIVEX_PORT_RANGE 1-2 bash "$src/bench/http/run_bench.sh" "$build" 1 1
  expect_refusal NIVEX_PORT_RANGE 1-2 env SIZE_MIB=1 bash "$src/bench/engine/run_engine_bench.sh" "$build" 1
fi

# The demo's servers: every port inside the range.
servers=$work/servers
NIVEX_PORT_RANGE=$low-$high bash "$src/scripts/demo-servers.sh" start "$servers" >"$work/out" 2>&1 ||
  fail "demo-servers did not start: $(cat "$work/out")"
# shellcheck disable=SC1091
. "$servers/servers.env"
for port in "$NIVEX_DEMO_DEAD_PORT" "$NIVEX_DEMO_LYING_PORT" "$NIVEX_DEMO_GOOD_PORT" "$NIVEX_DEMO_SOCKS_PORT"; do
  ((port >= low && port <= high)) || fail "demo server port $port outside $low-$high"
done
nivex_port_open "$NIVEX_DEMO_GOOD_PORT" || fail "the good demo server does not answer"
echo "shared machine: ports inside $low-$high, jobs from NIVEX_JOBS, malformed values refused"
