#!/usr/bin/env bash
# Builds the Debian packages as Debian builds its own: the compiler and linker flags of
# dpkg-buildflags (hardening=+all unless DEB_BUILD_MAINT_OPTIONS says otherwise: stack
# protector, _FORTIFY_SOURCE, PIE, RELRO and BIND_NOW), the prefix /usr (libraries and .pc
# files in the multiarch directory), no tests and no benchmarks, then "cpack -G DEB".
#
# Usage: scripts/build-debs.sh [build dir] [output dir]   (defaults: build-deb, build-deb/debs)
# Further cmake arguments may follow the output dir (-DNIVEX_DEB_MAINTAINER=..., deployment
# settings). The build directory is configured anew only when it has no CMakeCache.txt yet.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-deb}
shift || true
out=${1:-$build/debs}
shift || true
mkdir -p "$build" "$out"
build=$(cd "$build" && pwd)
out=$(cd "$out" && pwd)

export DEB_BUILD_MAINT_OPTIONS=${DEB_BUILD_MAINT_OPTIONS:-hardening=+all}
# From the source directory: the flags map its path away (-ffile-prefix-map), as in a package
# build. CMake reads CFLAGS, CXXFLAGS and LDFLAGS itself, and CPPFLAGS through CMakeLists.txt.
eval "$(cd "$src" && dpkg-buildflags --export=sh)"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DNIVEX_BUILD_TESTS=OFF -DNIVEX_BUILD_BENCH=OFF "$@" >/dev/null
cmake --build "$build" -j"${NIVEX_JOBS:-$(nproc)}"
(cd "$build" && cpack -G DEB -B "$out")
rm -rf "$out/_CPack_Packages"
ls "$out"/*.deb
