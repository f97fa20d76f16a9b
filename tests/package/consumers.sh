# Sourced by the package checks: builds the consumer program (consumer/) against an installed
# copy of the library and runs it. Needs fail(), $work, $cmake, $cxx and $here. The programs
# run with the environment in consumer_env (default: no LD_LIBRARY_PATH, so that the run paths
# alone find the libraries). With pkgconfig_sysroot set, the .pc files are read as those of a
# system installed under that directory (PKG_CONFIG_SYSROOT_DIR).
consumer_env=${consumer_env:-"-u LD_LIBRARY_PATH"}

# pkg-config with the .pc files of pcdir.
pc() {
  if [ -n "${pkgconfig_sysroot:-}" ]; then
    PKG_CONFIG_SYSROOT_DIR=$pkgconfig_sysroot PKG_CONFIG_PATH=$pcdir pkg-config "$@"
  else
    PKG_CONFIG_PATH=$pcdir pkg-config "$@"
  fi
}

# True when the program resolves each of our libraries to the copy in libdir.
loads_from() {
  local program=$1 libdir=$2 lib found
  for lib in nivexCommon vekUtil vekHttp; do
    found=$(ldd "$program" | awk -v n="lib$lib.so.1" '$1 == n {print $3}')
    [ -n "$found" ] || return 1
    [ "$(readlink -f "$found")" = "$(readlink -f "$libdir/lib$lib.so.1")" ] || return 1
  done
}

# check_pkgconfig <pkgconfig dir> <libdir> <name>: the flags of each .pc, then the program
# built with nothing but them (as C++20) and a run path of its own choosing, as the docs say.
check_pkgconfig() {
  local pcdir=$1 libdir=$2 name=$3 lib flags
  for lib in nivexCommon vekUtil vekHttp; do
    [ -f "$pcdir/$lib.pc" ] || fail "no $lib.pc installed"
  done
  flags=$(pc --cflags --libs nivexCommon) ||
    fail "pkg-config does not know nivexCommon"
  case " $flags " in
    *" -std="*) fail "pkg-config flags choose a C++ standard: $flags" ;;
    *rpath*) fail "pkg-config flags set a run path: $flags" ;;
  esac
  # Requires: nivexCommon brings vekHttp and vekUtil.
  for lib in -lnivexCommon -lvekHttp -lvekUtil; do
    grep -qw -- "$lib" <<<"$flags" || fail "pkg-config --libs nivexCommon lacks $lib: $flags"
  done
  pc --libs vekHttp | grep -qw -- -lvekUtil ||
    fail "vekHttp.pc does not require vekUtil"
  local runpath
  runpath=$(pc --variable=libdir nivexCommon)
  # shellcheck disable=SC2086
  "$cxx" -std=c++20 -DNIVEX_CONSUMER_CXX20 "$here/consumer/app.cpp" -o "$work/$name" $flags \
    -Wl,-rpath,"$runpath" || fail "building against pkg-config flags: $flags"
  # shellcheck disable=SC2086
  env $consumer_env "$work/$name" "$work/root" >/dev/null || fail "pkg-config program failed ($?)"
  # shellcheck disable=SC2086
  env $consumer_env bash -c "$(declare -f loads_from); loads_from '$work/$name' '$libdir'" ||
    fail "pkg-config program does not load the installed libraries"
}

# check_find_package <prefix> <libdir> <name>: the program through find_package, as C++20.
check_find_package() {
  local prefix=$1 libdir=$2 name=$3 build=$work/$3
  "$cmake" -S "$here/consumer" -B "$build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" >"$work/$name.log" 2>&1 ||
    { cat "$work/$name.log" >&2; fail "find_package configure"; }
  "$cmake" --build "$build" >>"$work/$name.log" 2>&1 ||
    { cat "$work/$name.log" >&2; fail "find_package build"; }
  # shellcheck disable=SC2086
  env $consumer_env "$build/app" "$work/root" >/dev/null || fail "find_package program failed ($?)"
  # shellcheck disable=SC2086
  env $consumer_env bash -c "$(declare -f loads_from); loads_from '$build/app' '$libdir'" ||
    fail "find_package program does not load the installed libraries"
  grep -rq 'INTERFACE_COMPILE_FEATURES "cxx_std_17"' "$prefix" --include='nivexCommonTargets.cmake' ||
    fail "the CMake target does not carry cxx_std_17"
}
