#!/usr/bin/env bash
# Usage: check_debs.sh <build dir> <this test's source dir> <cmake> <c++ compiler> <version>
#
# Builds the Debian packages of the build tree with "cpack -G DEB", checks their split, control
# fields and contents, unpacks them into a throwaway root, builds programs against them there
# (pkg-config alone; find_package), runs them and the packaged nivexctl, and runs lintian on the
# packages, which must report no error. Skipped (status 77) with NIVEX_DEB_SKIP set to the
# reason, or without dpkg-deb and lintian.
set -euo pipefail
build=$1
here=$2
cmake=$3
cxx=$4
version=$5

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -z "${NIVEX_DEB_SKIP:-}" ] || skip "$NIVEX_DEB_SKIP"
for tool in dpkg-deb dpkg-shlibdeps lintian; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh installs it)"
done
cpack=$(dirname "$cmake")/cpack

work=$(mktemp -d "${TMPDIR:-/tmp}/nivex-debs-XXXXXX")
trap 'rm -rf "$work"' EXIT
debs=$work/debs
(cd "$build" && "$cpack" -G DEB -B "$debs" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack -G DEB"; }

arch=$(dpkg --print-architecture)
packages="libnivexcommon1 libvekutil1 libvekhttp1 libnivexcommon-dev nivexctl"
for p in $packages; do
  [ -f "$debs/${p}_${version}_$arch.deb" ] || fail "no package ${p}_${version}_$arch.deb (made: $(ls "$debs"))"
done
[ "$(find "$debs" -maxdepth 1 -name '*.deb' | wc -l)" -eq 5 ] || fail "more packages than expected: $(ls "$debs")"

deb() { echo "$debs/${1}_${version}_$arch.deb"; }
field() { dpkg-deb -f "$(deb "$1")" "$2"; }
# depends <package> <dependency>...: each dependency (a package name, or "name (op version)")
# is among the package's Depends.
depends() {
  local p=$1 d list
  shift
  list=$(field "$p" Depends)
  for d in "$@"; do
    case ", $list," in
      *", $d,"* | *", $d ("*) ;;
      *) fail "$p does not depend on $d: $list" ;;
    esac
  done
}
depends libvekutil1 libc6 libstdc++6 libssl3
depends libvekhttp1 libc6 libcurl4 "libvekutil1 (= $version)"
depends libnivexcommon1 libc6 libjsoncpp25 "libvekutil1 (= $version)" "libvekhttp1 (= $version)"
depends libnivexcommon-dev "libnivexcommon1 (= $version)" "libvekutil1 (= $version)" \
  "libvekhttp1 (= $version)"
depends nivexctl libc6 libcurl4 "libnivexcommon1 (= $version)"
[ "$(field libnivexcommon-dev Section)" = libdevel ] || fail "the -dev package is not in libdevel"

# The run-time packages: the library of their SONAME with its link, a shlibs entry, an
# ldconfig trigger; nothing of the development files.
for lib in nivexCommon vekUtil vekHttp; do
  p=$(echo "lib${lib}1" | tr '[:upper:]' '[:lower:]')
  files=$(dpkg-deb -c "$(deb "$p")" | awk '{print $6}' | grep -v '/$')
  expected=$(printf '%s\n' "./usr/lib/lib$lib.so.1" "./usr/lib/lib$lib.so.$version" \
    "./usr/share/doc/$p/changelog.gz" "./usr/share/doc/$p/copyright" | sort)
  [ "$(sort <<<"$files")" = "$expected" ] || fail "$p holds: $files"
  dpkg-deb -e "$(deb "$p")" "$work/control-$p"
  grep -qx "lib$lib 1 $p (>= $version)" "$work/control-$p/shlibs" || fail "$p: shlibs is $(cat "$work/control-$p/shlibs")"
  grep -qx "activate-noawait ldconfig" "$work/control-$p/triggers" || fail "$p has no ldconfig trigger"
done
dev=$(dpkg-deb -c "$(deb libnivexcommon-dev)" | awk '{print $6}')
for f in ./usr/include/nivexCommon/nivexCommon.h ./usr/include/nivexCommon/NivexVersion.h \
         ./usr/include/nivexCommon/vek/HttpUtil.h ./usr/lib/libnivexCommon.so ./usr/lib/libvekUtil.so \
         ./usr/lib/libvekHttp.so ./usr/lib/pkgconfig/nivexCommon.pc ./usr/lib/pkgconfig/vekUtil.pc \
         ./usr/lib/pkgconfig/vekHttp.pc ./usr/lib/cmake/nivexCommon/nivexCommonConfig.cmake; do
  grep -qxF "$f" <<<"$dev" || fail "libnivexcommon-dev lacks $f"
done
tool=$(dpkg-deb -c "$(deb nivexctl)" | awk '{print $6}')
for f in ./usr/bin/nivexctl ./usr/share/man/man1/nivexctl.1.gz \
         ./usr/share/bash-completion/completions/nivexctl; do
  grep -qxF "$f" <<<"$tool" || fail "nivexctl lacks $f"
done

# Unpacked into a throwaway root (dpkg -x: no maintainer script runs, nothing is registered).
root=$work/root-fs
for p in $packages; do dpkg -x "$(deb "$p")" "$root"; done
libdir=$root/usr/lib
for f in "$libdir"/lib*.so.*."${version##*.}" "$root/usr/bin/nivexctl"; do
  [ -f "$f" ] || continue
  if readelf -d "$f" | grep -Eq 'R(UN)?PATH'; then fail "$(basename "$f") keeps a run path"; fi
done

# Programs built against the unpacked packages. Installed for real under /usr the libraries are
# in the linker's search path; unpacked elsewhere, LD_LIBRARY_PATH stands in for that.
consumer_env="LD_LIBRARY_PATH=$libdir"
# shellcheck source=consumers.sh
. "$here/consumers.sh"
check_pkgconfig "$libdir/pkgconfig" "$libdir" app-deb-pkgconfig
check_find_package "$root/usr" "$libdir" app-deb-cmake

# The packaged tool, its manual page and its completion.
out=$(LD_LIBRARY_PATH=$libdir "$root/usr/bin/nivexctl" --version) || fail "packaged nivexctl --version"
grep -qx "libnivexCommon $version (built against $version)" <<<"$out" || fail "nivexctl --version: $out"
zcat "$root/usr/share/man/man1/nivexctl.1.gz" | grep -q '^\.TH NIVEXCTL 1' || fail "manual page"
bash -c "source '$root/usr/share/bash-completion/completions/nivexctl'; complete -p nivexctl" >/dev/null ||
  fail "the bash completion does not register"

# lintian: errors fail, warnings are shown.
set +e
lintian --fail-on error "$debs"/*.deb >"$work/lintian.log" 2>&1
rc=$?
set -e
grep -v 'running with root privileges' "$work/lintian.log" || true
[ "$rc" -eq 0 ] || fail "lintian reports errors (above)"
echo "debs: $packages built, unpacked, linked against, lintian without errors"
