#!/usr/bin/env bash
# Builds the library and runs the whole test suite. Usage: scripts/test.sh [build-dir] [cmake args...]
# A sanitizer build: scripts/test.sh build-asan -DNIVEX_SANITIZE=address (with undefined), or
# scripts/test.sh build-tsan -DNIVEX_SANITIZE=thread.
# NIVEX_JOBS sets the number of parallel build and test jobs (default: the CPUs of the machine).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=shared-machine.sh
source scripts/shared-machine.sh
jobs=$(nivex_jobs)
bash scripts/install-deps.sh
build=${1:-build}
shift || true
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j"$jobs"

# What the sanitizer builds report on, and how (the settings do nothing in other builds; a
# caller's own settings win). Every report fails its test. Suppressions cover third-party code
# only, each explained in its file under tests/sanitizers/. The package test links programs
# built without the sanitizer against the instrumented library, which then brings the runtime
# in as a dependency rather than as the first library: verify_asan_link_order=0 allows that.
supp="$PWD/tests/sanitizers"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:verify_asan_link_order=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp}"

ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 300
