#!/usr/bin/env bash
# Usage: abi.sh check|write <source dir> <shared library>...
#
# The ABI of each library (its exported functions and variables, with every type they reach,
# from the library's debug information) against the baseline checked in under abi/, one file per
# SONAME. "check" fails on every change that a program built against the baseline can notice,
# with abidiff's report of it: a removed function or variable, a change of a function's type
# (parameters, return type, cv-qualifiers; for a virtual function also its slot), of a type's
# size or layout, of an enumerator's value. Additions alone (a new function, a new class, an
# enumerator at the end) pass as compatible, with abidiff's report and a reminder to record them.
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
  # abidiff judges twice and speaks once. Its default report shows a change where it first
  # reaches the interface and leaves out the harmless ones (an added non-virtual member
  # function, an enumerator added at the end, a type that became a typedef of itself), but a
  # virtual function whose parameters change (a deletion and an insertion at the same slot of
  # its class's table) can vanish from it altogether, with status 0 (an interface reached only
  # through the pointer GetHttpInstance() returns, say). The leaf report (-l) counts that one
  # in its status, though it misses a virtual function's new return type, which the default
  # report has. The words come from the full report with --redundant, which shows every path.
  # Status: bit 1 an error, bit 2 a usage error, bit 4 a change, bit 8 a change that is
  # incompatible for certain. Changed functions and variables (their types, the types they
  # reach) are incompatible too: a program built against the baseline would misread them.
  judge() {
    set +e
    abidiff --no-show-locs "$@" "$baseline" "$work/$soname.abi" >"$work/$soname.judged" 2>&1
    local status=$?
    set -e
    if [ $((status & 3)) -ne 0 ]; then
      echo error
    elif [ $((status & 8)) -ne 0 ] || grep -Eq 'SONAME changed|summary: [1-9][0-9]* Removed|summary: [0-9]+ Removed, [1-9][0-9]* Changed|summary: [1-9][0-9]* leaf types? changed' "$work/$soname.judged"; then
      echo incompatible
    elif [ "$status" -ne 0 ]; then
      echo added
    else
      echo same
    fi
  }
  verdicts="$(judge) $(judge -l)"
  if [ "$verdicts" = "same same" ]; then
    echo "$soname: ABI as in the baseline"
    continue
  fi
  abidiff --no-show-locs --redundant "$baseline" "$work/$soname.abi" >"$work/$soname.diff" 2>&1 || true
  cat "$work/$soname.diff" >&2
  case " $verdicts " in
    *" error "*)
      echo "FAIL: $soname: abidiff could not compare" >&2
      status=1 ;;
    *" incompatible "*)
      echo "FAIL: $soname: incompatible ABI change against $baseline (abidiff's report above)." \
           "Programs built against the baseline would break: undo the change, or give the" \
           "library a new SONAME (docs/build.md)." >&2
      status=1 ;;
    *)
      echo "$soname: compatible addition against $baseline (abidiff's report above). Record" \
           "it in the commit that makes it: cmake --build <build dir> --target abi-baseline," \
           "and commit abi/." ;;
  esac
done
exit $status
