#!/usr/bin/env bash
# Usage: abi.sh check|write <source dir> <shared library>...
#
# The ABI of each library (its exported functions and variables, with every type they reach,
# from the library's debug information) against the baseline checked in under abi/, one file per
# SONAME. "check" fails on any difference and says whether it is compatible (additions) or not;
# "write" replaces the baselines, which is then committed on purpose (docs/build.md).
#
# Needs abidw and abidiff (Debian: abigail-tools) and a build with debug information (the
# default RelWithDebInfo); without them, or with NIVEX_ABI_SKIP set to the reason, the check is
# skipped (status 77).
set -euo pipefail
mode=$1
src=$2
shift 2

skip() { echo "SKIP: $*"; exit 77; }
[ -z "${NIVEX_ABI_SKIP:-}" ] || skip "$NIVEX_ABI_SKIP"
command -v abidw >/dev/null && command -v abidiff >/dev/null || skip "abidw/abidiff not installed (abigail-tools)"

# Only the types of the installed headers count as the interface; source locations, the
# libraries it needs and the place of the source tree are left out, so that the file does not
# depend on the machine that wrote it.
dump() {
  abidw --no-show-locs --no-comp-dir-path --no-corpus-path --no-elf-needed --type-id-style hash \
    --headers-dir "$src/include" --headers-dir "$src/platform/vekUtil/include" \
    --headers-dir "$src/platform/vekHttp/include" --drop-private-types "$1" |
    sed "s|path='$src/|path='|"
}

src=$(cd "$src" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/nivex-abi-XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
for lib in "$@"; do
  readelf -S "$lib" | grep -q '\.debug_info' || skip "$(basename "$lib") has no debug information"
  soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  baseline=$src/abi/$soname.abi
  if [ "$mode" = write ]; then
    dump "$lib" >"$baseline"
    echo "wrote $baseline"
    continue
  fi
  [ -f "$baseline" ] || { echo "FAIL: no ABI baseline $baseline" >&2; status=1; continue; }
  dump "$lib" >"$work/$soname.abi"
  set +e
  abidiff --no-show-locs "$baseline" "$work/$soname.abi" >"$work/$soname.diff" 2>&1
  rc=$?
  set -e
  if [ "$rc" -eq 0 ]; then
    echo "$soname: ABI as in the baseline"
    continue
  fi
  cat "$work/$soname.diff" >&2
  status=1
  # Additions alone keep every program built against the baseline working; a removed or
  # changed function, variable or type (size, layout, vtable) does not.
  if [ $((rc & 3)) -ne 0 ]; then
    echo "FAIL: $soname: abidiff could not compare (status $rc)" >&2
  elif [ $((rc & 8)) -ne 0 ] || grep -Eq 'summary: .*[1-9][0-9]* (Removed|Changed)' "$work/$soname.diff" ||
       grep -q 'SONAME changed' "$work/$soname.diff"; then
    echo "FAIL: $soname: incompatible ABI change against $baseline (above). Programs built" \
         "against the baseline would break: undo the change, or give the library a new SONAME" \
         "(docs/build.md)." >&2
  else
    echo "FAIL: $soname: the ABI grew against $baseline (above): a compatible addition. If it is" \
         "meant, record it: cmake --build <build dir> --target abi-baseline, and commit abi/." >&2
  fi
done
exit $status
