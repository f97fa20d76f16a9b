#!/usr/bin/env bash
# Usage: check_debs.sh <build dir> <this test's source dir> <source dir> <cmake> <c++ compiler>
#                      <version>
#
# Builds the Debian packages the way docs/build.md says (scripts/build-debs.sh: a build of its
# own, with the flags of dpkg-buildflags, then cpack -G DEB), in a directory under the build
# dir that is removed afterwards, and checks them as a distribution would: their split, fields
# and dependencies (from shlibs and symbols files, exact only for the -dev package), the
# multiarch layout and the .pc files, the hardening of every binary, the symbols files against
# the record in abi/, programs built against them in a throwaway root, the packaged tool, an
# install and an upgrade of the platform libraries with dpkg in a throwaway root (as root
# only), and lintian -I --pedantic, which may report nothing but the tags docs/build.md lists
# with their reasons. Skipped (status 77) with NIVEX_DEB_SKIP set to the reason, or without the
# Debian tools.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$2
src=$3
cmake=$4
cxx=$5
version=$6

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -z "${NIVEX_DEB_SKIP:-}" ] || skip "$NIVEX_DEB_SKIP"
for tool in dpkg-deb dpkg-shlibdeps dpkg-gensymbols dpkg-buildflags lintian; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh installs it)"
done

work=$(mktemp -d "$build/debs-XXXXXX")
trap 'rm -rf "$work"' EXIT
debs=$work/debs
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 6 ] || jobs=6
NIVEX_JOBS=$jobs bash "$src/scripts/build-debs.sh" "$work/build" "$debs" >"$work/build-debs.log" 2>&1 ||
  { tail -n 60 "$work/build-debs.log" >&2; fail "scripts/build-debs.sh"; }

arch=$(dpkg --print-architecture)
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libs="libnivexcommon1 libvekutil1 libvekhttp1"
packages="$libs libnivexcommon-dev nivexctl"
for p in $packages; do
  [ -f "$debs/${p}_${version}_$arch.deb" ] || fail "no package ${p}_${version}_$arch.deb (made: $(ls "$debs"))"
done
[ "$(find "$debs" -maxdepth 1 -name '*.deb' | wc -l)" -eq 5 ] || fail "more packages than expected: $(ls "$debs")"

deb() { echo "$debs/${1}_${version}_$arch.deb"; }
field() { dpkg-deb -f "$(deb "$1")" "$2"; }
package_of() { echo "$1" | sed -E 's/^(lib[A-Za-z]+)\.so\.([0-9]+)$/\1\2/' | tr '[:upper:]' '[:lower:]'; }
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
# A dependency on one of our library packages, as a library or the tool has it: "(>= V)" with V
# the version that introduced the newest symbol it uses, never the exact version, so that the
# next version of the library (or the next SONAME beside it) installs without removing it.
depends_at_least() {
  local p=$1 lib=$2 list dep
  list=$(field "$p" Depends)
  dep=$(tr ',' '\n' <<<"$list" | sed 's/^ *//' | grep -E "^$lib( |$)" || true)
  [[ "$dep" =~ ^$lib\ \(\>=\ ([0-9.]+)\)$ ]] || fail "$p depends on '$dep' for $lib, not on '$lib (>= VERSION)': $list"
  dpkg --compare-versions "${BASH_REMATCH[1]}" le "$version" ||
    fail "$p depends on $dep, newer than the packages ($version)"
}

for p in $packages; do
  [ "$(field "$p" Source)" = nivexcommon ] || fail "$p has no Source: nivexcommon"
done
for p in $libs libnivexcommon-dev; do
  [ "$(field "$p" Multi-Arch)" = same ] || fail "$p is not Multi-Arch: same"
done
depends libvekutil1 libc6 libstdc++6 libssl3
depends libvekhttp1 libc6 libcurl4
depends libnivexcommon1 libc6 libjsoncpp25
depends libnivexcommon-dev "libnivexcommon1 (= $version)" "libvekutil1 (= $version)" \
  "libvekhttp1 (= $version)"
depends nivexctl libc6 libcurl4
[ "$(field libnivexcommon-dev Section)" = libdevel ] || fail "the -dev package is not in libdevel"

root=$work/root-fs
for p in $packages; do dpkg -x "$(deb "$p")" "$root"; done
libdir=$root/usr/lib/$triplet
# Every binary depends on the package of each of our libraries it links, through shlibs.
for f in "$libdir"/lib*.so.*.*.* "$root/usr/bin/nivexctl"; do
  owner=nivexctl
  case $f in */lib*.so.*) owner=$(package_of "$(readelf -d "$f" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')") ;; esac
  while read -r needed; do
    case $needed in libnivexCommon.so.* | libvekUtil.so.* | libvekHttp.so.*)
      depends_at_least "$owner" "$(package_of "$needed")" ;;
    esac
  done < <(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
done
depends_at_least nivexctl libvekhttp1
depends_at_least nivexctl libvekutil1

# The library packages: the library of their SONAME with its link in the multiarch directory,
# a shlibs entry, a symbols file, an ldconfig trigger and no maintainer script.
for lib in nivexCommon vekUtil vekHttp; do
  p=$(package_of "lib$lib.so.1")
  files=$(dpkg-deb -c "$(deb "$p")" | awk '{print $6}' | grep -v '/$' | grep -v '^./usr/share/lintian/overrides/' || true)
  expected=$(printf '%s\n' "./usr/lib/$triplet/lib$lib.so.1" "./usr/lib/$triplet/lib$lib.so.$version" \
    "./usr/share/doc/$p/changelog.gz" "./usr/share/doc/$p/copyright" | sort)
  [ "$(sort <<<"$files")" = "$expected" ] || fail "$p holds: $files"
  dpkg-deb -e "$(deb "$p")" "$work/control-$p"
  grep -qx "lib$lib 1 $p (>= $version)" "$work/control-$p/shlibs" || fail "$p: shlibs is $(cat "$work/control-$p/shlibs")"
  grep -qx "activate-noawait ldconfig" "$work/control-$p/triggers" || fail "$p has no ldconfig trigger"
  for script in preinst postinst prerm postrm; do
    [ ! -e "$work/control-$p/$script" ] || fail "$p has a $script (ldconfig runs through the trigger)"
  done
  [ -f "$work/control-$p/symbols" ] || fail "$p has no symbols file"
done
dev=$(dpkg-deb -c "$(deb libnivexcommon-dev)" | awk '{print $6}')
for f in ./usr/include/nivexCommon/nivexCommon.h ./usr/include/nivexCommon/NivexVersion.h \
         ./usr/include/nivexCommon/vek/HttpUtil.h ./usr/lib/$triplet/libnivexCommon.so \
         ./usr/lib/$triplet/libvekUtil.so ./usr/lib/$triplet/libvekHttp.so \
         ./usr/lib/$triplet/pkgconfig/nivexCommon.pc ./usr/lib/$triplet/pkgconfig/vekUtil.pc \
         ./usr/lib/$triplet/pkgconfig/vekHttp.pc ./usr/lib/$triplet/cmake/nivexCommon/nivexCommonConfig.cmake; do
  grep -qxF "$f" <<<"$dev" || fail "libnivexcommon-dev lacks $f"
done
# The .pc files of a system install name their directories plainly.
for pcname in nivexCommon vekUtil vekHttp; do
  pcfile=$libdir/pkgconfig/$pcname.pc
  grep -qx 'prefix=/usr' "$pcfile" || fail "$pcname.pc does not say prefix=/usr: $(cat "$pcfile")"
  grep -qx "libdir=\${prefix}/lib/$triplet" "$pcfile" || fail "$pcname.pc: $(cat "$pcfile")"
  if grep -q pcfiledir "$pcfile"; then fail "$pcname.pc finds its prefix from its own place under /usr"; fi
done
tool=$(dpkg-deb -c "$(deb nivexctl)" | awk '{print $6}')
for f in ./usr/bin/nivexctl ./usr/share/man/man1/nivexctl.1.gz \
         ./usr/share/bash-completion/completions/nivexctl; do
  grep -qxF "$f" <<<"$tool" || fail "nivexctl lacks $f"
done

# Hardening as dpkg-buildflags gives it (hardening=+all), CPPFLAGS included; no run path and
# no .comment section. libvekHttp has no call that could be fortified (its lintian override).
grep -q '^CMAKE_CXX_FLAGS:STRING=.*-D_FORTIFY_SOURCE=' "$work/build/CMakeCache.txt" ||
  fail "the package build did not compile with CPPFLAGS (-D_FORTIFY_SOURCE): $(grep '^CMAKE_CXX_FLAGS:' "$work/build/CMakeCache.txt")"
for f in "$libdir"/lib*.so.*.*.* "$root/usr/bin/nivexctl"; do
  name=$(basename "$f")
  dynamic=$(readelf -dW "$f")
  grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || fail "$name is not linked with BIND_NOW"
  readelf -lW "$f" | grep -q GNU_RELRO || fail "$name has no RELRO segment"
  if grep -Eq 'R(UN)?PATH' <<<"$dynamic"; then fail "$name keeps a run path"; fi
  if readelf -SW "$f" | grep -q ' \.comment '; then fail "$name keeps its .comment section"; fi
  undefined=$(nm -D --undefined-only "$f")
  grep -q '__stack_chk_fail' <<<"$undefined" || fail "$name is not built with the stack protector"
  case $name in
    libvekHttp.*) ;;
    *) grep -q '_chk@' <<<"$undefined" || fail "$name calls no fortified function (_FORTIFY_SOURCE)" ;;
  esac
done
readelf -dW "$root/usr/bin/nivexctl" | grep -Eq '\(FLAGS_1\).*PIE' || fail "nivexctl is not a PIE"

# The symbols files: generated from the build (the packaged file is what dpkg-gensymbols says
# of the packaged library, on the record of abi/), and no symbol of the record may be missing
# from the library, whatever the version that introduced it. (dpkg-gensymbols -c1 itself lets a
# symbol of the version being built disappear, and every symbol of the record is from 1.1.0,
# the first version packaged.) A record with a symbol the library lacks must fail that check.
symbol_names() { awk '/^ / && $1 !~ /^#/ {print $1}' "$1" | sort -u; }
# missing_symbols <record> <symbols file of the library>: the record's symbols it lacks.
missing_symbols() { comm -23 <(symbol_names "$1") <(symbol_names "$2"); }
for lib in nivexCommon vekUtil vekHttp; do
  p=$(package_of "lib$lib.so.1")
  record=$src/abi/$p.symbols
  [ -f "$record" ] || fail "no symbols record $record"
  dpkg-gensymbols -q -c0 -p"$p" -v"$version" -e"$libdir/lib$lib.so.$version" -I"$record" \
    -O"$work/$p.symbols" || fail "dpkg-gensymbols on lib$lib.so.$version"
  diff -u "$work/$p.symbols" "$work/control-$p/symbols" >&2 ||
    fail "$p: the packaged symbols file is not the one of the packaged library (above)"
  missing=$(missing_symbols "$record" "$work/$p.symbols")
  [ -z "$missing" ] || fail "$p: lib$lib.so.$version lacks symbols of abi/$p.symbols: $missing"
  head -n1 "$record" | grep -qx "lib$lib.so.1 $p #MINVER#" || fail "$record: $(head -n1 "$record")"
  grep -qx '\* Build-Depends-Package: libnivexcommon-dev' "$record" || fail "$record names no Build-Depends-Package"
  node=$(grep -m1 -o '@[A-Z]*_[0-9]*' "$record" | tr -d @)
  { cat "$record"; echo " _ZN3vek19RemovedForTheCheckEv@$node $version"; } >"$work/$p.removed"
  [ "$(missing_symbols "$work/$p.removed" "$work/$p.symbols")" = "_ZN3vek19RemovedForTheCheckEv@$node" ] ||
    fail "$p: the symbols check does not see a symbol of the record missing from the library"
done

# Programs built against the unpacked packages. Installed for real under /usr the libraries are
# in the linker's search path; unpacked elsewhere, LD_LIBRARY_PATH stands in for that, and the
# .pc files are read as those of a system under the root.
consumer_env="LD_LIBRARY_PATH=$libdir"
pkgconfig_sysroot=$root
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

# dpkg in a throwaway root whose package database starts as this system's: the libraries and
# the tool install, and the platform libraries of the next version (as a release whose
# libnivexCommon took a new SONAME ships them, the same SONAME at 2.0.0) replace these without
# taking away libnivexcommon1 or nivexctl, which were built against them.
if [ "$(id -u)" -eq 0 ]; then
  sys=$work/dpkg-root
  mkdir -p "$sys/var/lib/dpkg/info" "$sys/var/lib/dpkg/updates" "$sys/var/lib/dpkg/triggers"
  cp /var/lib/dpkg/status "$sys/var/lib/dpkg/status"
  : >"$sys/var/lib/dpkg/available"
  dpkg_root() { dpkg --root="$sys" --force-script-chrootless --no-triggers "$@"; }
  dpkg_root -i "$(deb libvekutil1)" "$(deb libvekhttp1)" "$(deb libnivexcommon1)" "$(deb nivexctl)" \
    >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i of the packages"; }
  for p in libvekutil1 libvekhttp1; do
    dpkg-deb -R "$(deb "$p")" "$work/next-$p"
    sed -i "s/^Version: .*/Version: 2.0.0/" "$work/next-$p/DEBIAN/control"
    dpkg-deb --root-owner-group -b "$work/next-$p" "$work/${p}_2.0.0_$arch.deb" >/dev/null
  done
  dpkg_root -i "$work/libvekutil1_2.0.0_$arch.deb" "$work/libvekhttp1_2.0.0_$arch.deb" >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log" >&2; fail "the platform libraries of the next version do not install beside libnivexcommon1 and nivexctl"; }
  for p in libnivexcommon1 nivexctl; do
    status=$(dpkg-query --admindir="$sys/var/lib/dpkg" -W -f='${Status} ${Version}' "$p")
    [ "$status" = "install ok installed $version" ] || fail "$p after the upgrade: $status"
  done
else
  echo "note: not root, so no install with dpkg in a throwaway root"
fi

# lintian -I --pedantic: nothing but what docs/build.md lists with its reason, and every override
# the packages ship is listed there too.
listed=$(awk '/^### What lintian reports/ {on = 1; next} /^#/ {on = 0} on' "$src/docs/build.md" |
  sed -n 's/^| `\([a-z0-9+.-]*\)` |.*/\1/p')
set +e
lintian -I --pedantic "$debs"/*.deb >"$work/lintian.log" 2>&1
set -e
unlisted=$({ grep -E '^[EWIPXC]: ' "$work/lintian.log" || true; } | while read -r _ _ tag _; do
  grep -qxF "$tag" <<<"$listed" || echo "$tag"
done)
[ -z "$unlisted" ] || { grep -E '^[EWIPXC]: ' "$work/lintian.log" >&2; fail "lintian reports tags that docs/build.md does not list: $unlisted"; }
for f in "$root"/usr/share/lintian/overrides/*; do
  while read -r _ tag _; do
    grep -qxF "$tag" <<<"$listed" || fail "the override of $tag ($(basename "$f")) is not listed in docs/build.md"
  done < <(grep -v '^#' "$f")
done
echo "debs: $packages built as Debian builds them, checked, installed, linked against; lintian says nothing unlisted"
