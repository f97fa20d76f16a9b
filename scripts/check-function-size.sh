#!/usr/bin/env bash
# No function of the product is longer than 80 lines: clang-tidy's readability-function-size
# (configured in .clang-tidy) over every unit of the product's folders and the headers they
# include from the tree.
#
#   scripts/check-function-size.sh BUILD_DIR [FOLDER...]
#
# BUILD_DIR is a build configured with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON, best with clang
# (CC=clang CXX=clang++), whose flags clang-tidy reads as they are. FOLDERs default to the
# product's: platform src ResourceMonitor tools. Prints every function over the limit with its
# length and exits 1 when there is one. NIVEX_JOBS sets the parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=shared-machine.sh
source scripts/shared-machine.sh

build=${1:?usage: scripts/check-function-size.sh BUILD_DIR [FOLDER...]}
shift
folders=("$@")
[ ${#folders[@]} -gt 0 ] || folders=(platform src ResourceMonitor tools)
[ -f "$build/compile_commands.json" ] || {
  echo "$build/compile_commands.json is missing: configure with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON" >&2
  exit 2
}
command -v run-clang-tidy >/dev/null || { echo "missing run-clang-tidy (scripts/install-deps.sh installs it)" >&2; exit 2; }

root=$(pwd)
alternatives=$(IFS='|'; echo "${folders[*]}")
# The exported headers of include/ are checked with every folder that includes them.
run-clang-tidy -p "$build" -j "$(nivex_jobs)" -quiet \
  -header-filter="^$root/(include|$alternatives)/" "^$root/($alternatives)/.*\\.cpp\$"
