#!/usr/bin/env bash
# Usage: check_package.sh <build dir> <this test's source dir> <cmake> <c++ compiler>
#
# Installs the build tree into a temporary prefix, then checks what a user of the installed
# library meets: the files, the SONAMEs, the exported symbols with their versions, and two
# programs built outside the tree (pkg-config alone; find_package), both as C++20.
set -euo pipefail
build=$1
here=$2
cmake=$3
cxx=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/nivex-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || {
  cat "$work/install.log" >&2; fail "cmake --install"; }

pcfile=$(find "$prefix" -name nivexCommon.pc -path '*/pkgconfig/*' | head -n1)
[ -n "$pcfile" ] || fail "no nivexCommon.pc installed"
libdir=$(dirname "$(dirname "$pcfile")")

# Libraries with their SONAME links, and nothing internal among the headers.
for lib in nivexCommon vekUtil vekHttp; do
  [ -L "$libdir/lib$lib.so" ] || fail "missing link lib$lib.so"
  [ -L "$libdir/lib$lib.so.1" ] || fail "missing link lib$lib.so.1"
  [ -f "$(readlink -f "$libdir/lib$lib.so.1")" ] || fail "lib$lib.so.1 points nowhere"
  soname=$(readelf -d "$libdir/lib$lib.so.1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "lib$lib.so.1" ] || fail "lib$lib SONAME is '$soname'"
done
needed=$(readelf -d "$libdir/libnivexCommon.so.1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for n in libvekUtil.so.1 libvekHttp.so.1; do
  grep -qx "$n" <<<"$needed" || fail "libnivexCommon.so.1 does not need $n"
done
incdir=$prefix/include/nivexCommon
[ -f "$incdir/nivexCommon.h" ] || fail "umbrella header not installed"
[ -f "$incdir/NivexVersion.h" ] || fail "version header not installed"
[ -f "$incdir/vek/LogMessage.h" ] || fail "platform headers not installed"
for internal in DeploymentSettings.h HttpWork.h SingletonRules.h; do
  if find "$prefix" -name "$internal" | grep -q .; then fail "internal header $internal installed"; fi
done

# Exports: our interface only, with each library's symbol version.
bash "$here/check_exports.sh" "$libdir/libvekUtil.so.1" VEKUTIL_1
bash "$here/check_exports.sh" "$libdir/libvekHttp.so.1" VEKHTTP_1
bash "$here/check_exports.sh" "$libdir/libnivexCommon.so.1" NIVEXCOMMON_1 "$incdir"
# The singleton statics are exported data, shared with the agent's other modules.
symbols=$(nm -D --defined-only -C "$libdir/libnivexCommon.so.1")
for s in 'CSingleton<vek::CNivexPathInfo>::m_pInstance' 'CSingleton<vek::CNivexPathInfo>::m_nRef' \
         'CSingleton<vek::CHttpUtil>::m_pInstance' 'CSingleton<CHttpWork>::m_nRef' \
         'vek::InitNivexCommon' 'GetHttpInstance' 'vek::GetNivexCommonVersion()'; do
  grep -qF "$s" <<<"$symbols" || fail "libnivexCommon.so.1 does not export $s"
done
# libnivexCommon binds to the platform libraries' versioned symbols.
needs=$(readelf -V "$libdir/libnivexCommon.so.1")
for v in VEKUTIL_1 VEKHTTP_1; do
  grep -q "Name: $v" <<<"$needs" || fail "libnivexCommon.so.1 does not bind to version $v"
done

# A program built for C++14 meets one clear error first, whichever header it starts with, not
# one deep inside a header.
for header in nivexCommon.h vek/LogMessage.h; do
  printf '#include "%s"\nint main() { return 0; }\n' "$header" >"$work/cxx14.cpp"
  if "$cxx" -std=c++14 -fsyntax-only -I"$incdir" "$work/cxx14.cpp" >"$work/cxx14.log" 2>&1; then
    fail "a C++14 program including $header compiles"
  fi
  first=$(grep -m1 'error' "$work/cxx14.log")
  case $first in
    *"#error"*"need C++17 or later"*) ;;
    *) cat "$work/cxx14.log" >&2; fail "a C++14 program including $header does not meet the C++17 #error first: $first" ;;
  esac
  [ "$(grep -c 'error: #error' "$work/cxx14.log")" -eq 1 ] || fail "the C++17 #error is repeated"
done

# Programs outside the tree: pkg-config alone, and find_package.
# shellcheck source=consumers.sh
. "$here/consumers.sh"
check_pkgconfig "$(dirname "$pcfile")" "$libdir" app-pkgconfig
check_find_package "$prefix" "$libdir" app-cmake

echo "package: install, SONAMEs, exports, pkg-config and find_package consumers all fine"
