#!/usr/bin/env bash
# Usage: check_package.sh <build dir> <this test's source dir> <cmake> <c++ compiler>
#
# Installs the build tree into a temporary prefix, then checks what a user of the installed
# library meets: the files, the SONAMEs, the exported symbols, and two programs built outside
# the tree (pkg-config alone; find_package).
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
[ -f "$incdir/vek/LogMessage.h" ] || fail "platform headers not installed"
for internal in DeploymentSettings.h HttpWork.h SingletonRules.h; do
  if find "$prefix" -name "$internal" | grep -q .; then fail "internal header $internal installed"; fi
done

# Exports: our interface only.
bash "$here/check_exports.sh" "$libdir/libvekUtil.so.1"
bash "$here/check_exports.sh" "$libdir/libvekHttp.so.1"
bash "$here/check_exports.sh" "$libdir/libnivexCommon.so.1" "$incdir"
# The singleton statics are exported data, shared with the agent's other modules.
symbols=$(nm -D --defined-only -C "$libdir/libnivexCommon.so.1")
for s in 'CSingleton<vek::CNivexPathInfo>::m_pInstance' 'CSingleton<vek::CNivexPathInfo>::m_nRef' \
         'CSingleton<vek::CHttpUtil>::m_pInstance' 'CSingleton<CHttpWork>::m_nRef' \
         'vek::InitNivexCommon' 'GetHttpInstance'; do
  grep -qF "$s" <<<"$symbols" || fail "libnivexCommon.so.1 does not export $s"
done

# True when the program resolves each of our libraries to the installed copy.
loads_installed() {
  local lib found
  for lib in nivexCommon vekUtil vekHttp; do
    found=$(env -u LD_LIBRARY_PATH ldd "$1" | awk -v n="lib$lib.so.1" '$1 == n {print $3}')
    [ -n "$found" ] || return 1
    [ "$(readlink -f "$found")" = "$(readlink -f "$libdir/lib$lib.so.1")" ] || return 1
  done
}

# A program outside the tree, built with nothing but pkg-config.
cat >"$work/app.cpp" <<'CPP'
#include <cstdio>
#include <string>

#include "nivexCommon.h"
#include "vek/AlgorithmUtil.h"
#include "vek/LogMessage.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string root = argv[1];
  vek::CLogMessage::GetInstance()->SetStderrLevel(0);
  if (!vek::InitNivexCommon(root)) return 3;
  vek::CNivexPathInfo* paths = CSingleton<vek::CNivexPathInfo>::m_pInstance;
  if (paths == nullptr || paths->GetGlobalCfgPath() != root + "/globalcfg") return 4;
  if (GetHttpInstance() == nullptr) return 5;
  const std::string md5 = vek::CAlgorithmUtil::toHex(vek::CAlgorithmUtil::GetBufferMD5("abc"));
  vek::UninitNivexCommon();
  std::printf("%s\n", md5.c_str());
  return md5 == "900150983cd24fb0d6963f7d28e17f72" ? 0 : 6;
}
CPP
export PKG_CONFIG_PATH=$(dirname "$pcfile")
flags=$(pkg-config --cflags --libs nivexCommon) || fail "pkg-config does not know nivexCommon"
# shellcheck disable=SC2086
"$cxx" "$work/app.cpp" -o "$work/app-pkgconfig" $flags || fail "building against pkg-config flags: $flags"
env -u LD_LIBRARY_PATH "$work/app-pkgconfig" "$work/root" >/dev/null || fail "pkg-config program failed ($?)"
loads_installed "$work/app-pkgconfig" || fail "pkg-config program does not load the installed libraries"

# The same program through find_package(nivexCommon).
mkdir -p "$work/cmakeapp"
cp "$work/app.cpp" "$work/cmakeapp/app.cpp"
cat >"$work/cmakeapp/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(nivexConsumer LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(nivexCommon 1 REQUIRED)
add_executable(app app.cpp)
target_link_libraries(app PRIVATE nivexCommon::nivexCommon)
CMAKE
"$cmake" -S "$work/cmakeapp" -B "$work/cmakeapp/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" >"$work/consumer.log" 2>&1 || { cat "$work/consumer.log" >&2; fail "find_package configure"; }
"$cmake" --build "$work/cmakeapp/build" >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log" >&2; fail "find_package build"; }
env -u LD_LIBRARY_PATH "$work/cmakeapp/build/app" "$work/root" >/dev/null || fail "find_package program failed ($?)"
loads_installed "$work/cmakeapp/build/app" || fail "find_package program does not load the installed libraries"

echo "package: install, SONAMEs, exports, pkg-config and find_package consumers all fine"
