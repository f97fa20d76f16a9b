#!/usr/bin/env bash
# Usage: abi_breaks.sh <source dir> <work parent dir> <cmake> <c++ compiler>
#
# Proves that the ABI check (abi.sh) catches every kind of break: a copy of the tree is built,
# its baselines are written from that build, and then each change of the table below is applied
# to the copy in turn, the library it touches rebuilt and checked against those baselines. Each
# break must fail the check with abidiff's own words for it (the phrase in the table); each pure
# addition must pass as compatible. The copy and its build live in a directory under the work
# parent (the build tree) and are removed at the end. Skipped (status 77) like abi.sh.
set -euo pipefail
src=$(cd "$1" && pwd)
parent=$2
cmake=$3
cxx=$4
here=$(cd "$(dirname "$0")" && pwd)

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -z "${NIVEX_ABI_SKIP:-}" ] || skip "$NIVEX_ABI_SKIP"
command -v abidw >/dev/null && command -v abidiff >/dev/null || skip "abidw/abidiff not installed (abigail-tools)"

work=$(mktemp -d "$parent/abi-breaks-XXXXXX")
trap 'rm -rf "$work"' EXIT
tree=$work/tree
build=$work/build

# The tree without its build directories (any directory holding a CMakeCache.txt), its history,
# its tests, benchmarks and tools: the libraries alone are built.
mkdir "$tree"
for entry in "$src"/* "$src"/.clang-format; do
  [ -e "$entry" ] || continue
  name=$(basename "$entry")
  case "$name" in tests | bench | tools | docs) continue ;; esac
  if [ -d "$entry" ] && [ -n "$(find "$entry" -maxdepth 2 -name CMakeCache.txt -print -quit)" ]; then continue; fi
  cp -a "$entry" "$tree/"
done
# Unoptimised: the baselines come from this same build, and it compiles fastest.
"$cmake" -S "$tree" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER="$cxx" \
  -DNIVEX_BUILD_TESTS=OFF -DNIVEX_BUILD_BENCH=OFF -DNIVEX_BUILD_TOOLS=OFF >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; fail "configuring the copy of the tree"; }
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 6 ] || jobs=6

libfile() {
  case $1 in
    nivexCommon) echo "$build/libnivexCommon.so" ;;
    vekUtil) echo "$build/platform/vekUtil/libvekUtil.so" ;;
    vekHttp) echo "$build/platform/vekHttp/libvekHttp.so" ;;
  esac
}
build_lib() {
  "$cmake" --build "$build" --target "$1" -j"$jobs" >"$work/build.log" 2>&1 ||
    { tail -n 40 "$work/build.log" >&2; return 1; }
}
for lib in nivexCommon vekUtil vekHttp; do build_lib "$lib" || fail "building $lib in the copy"; done
bash "$here/abi.sh" write "$tree" "$(libfile nivexCommon)" "$(libfile vekUtil)" "$(libfile vekHttp)" >/dev/null

# edit FILE PERL-SUBSTITUTION: one change of the current case; the file must change, so that a
# case the tree has outgrown fails loudly instead of testing nothing.
edited=()
edit() {
  local file=$tree/$1
  [ -f "$file" ] || { echo "no file $1" >&2; return 1; }
  [ -f "$work/orig/$1" ] || { mkdir -p "$(dirname "$work/orig/$1")"; cp -p "$file" "$work/orig/$1"; edited+=("$1"); }
  local before
  before=$(md5sum <"$file")
  perl -0pi -e "$2" "$file"
  [ "$(md5sum <"$file")" != "$before" ] || { echo "the edit $2 changes nothing in $1" >&2; return 1; }
}
# append FILE TEXT: the same, adding text at the end of the file.
append() {
  local file=$tree/$1
  [ -f "$work/orig/$1" ] || { mkdir -p "$(dirname "$work/orig/$1")"; cp -p "$file" "$work/orig/$1"; edited+=("$1"); }
  printf '%s' "$2" >>"$file"
}
restore() {
  local f
  # A plain copy: the restored file is newer than what the change built, so it is rebuilt.
  for f in ${edited[@]+"${edited[@]}"}; do cp "$work/orig/$f" "$tree/$f"; rm -f "$work/orig/$f"; done
  edited=()
}

# The table: one function per change, applying it; each row names the library it touches, what
# the check must say (break: it fails as incompatible; addition: it passes as a compatible
# addition; passes: abidiff counts it harmless, as a field's type under another name of the
# same type) and the words of abidiff's report that show the change was seen for what it is.
virtual_param_bool_to_int() {
  edit include/IHttpInterface.h 's/virtual bool SetHttpsConf\(bool enable\)/virtual bool SetHttpsConf(int enable)/'
  edit src/http/HttpWork.h 's/bool SetHttpsConf\(bool enable\) override/bool SetHttpsConf(int enable) override/'
  edit src/http/HttpWork.cpp 's/bool CHttpWork::SetHttpsConf\(bool enable\)/bool CHttpWork::SetHttpsConf(int enable)/'
}
virtual_param_string_to_view() {
  edit include/IHttpInterface.h 's/#include <string>\n/#include <string>\n#include <string_view>\n/; s/virtual std::string RemoveProtocol\(const std::string& url\)/virtual std::string RemoveProtocol(std::string_view url)/'
  edit src/http/HttpWork.h 's/std::string RemoveProtocol\(const std::string& url\) override/std::string RemoveProtocol(std::string_view view) override/'
  edit src/http/HttpWork.cpp 's/std::string CHttpWork::RemoveProtocol\(const std::string& url\) \{/std::string CHttpWork::RemoveProtocol(std::string_view view) {\n  const std::string url(view);/'
}
virtual_param_float_to_double() {
  edit include/ResourceMonitor.h 's/virtual void OnCpuLoadHigh\(float load\)/virtual void OnCpuLoadHigh(double load)/'
}
virtual_return_type() {
  edit include/IHttpInterface.h 's/virtual unsigned int GetFailCount\(\)/virtual unsigned long GetFailCount()/'
  edit src/http/HttpWork.h 's/unsigned int GetFailCount\(\) override/unsigned long GetFailCount() override/'
  edit src/http/HttpWork.cpp 's/unsigned int CHttpWork::GetFailCount\(\)/unsigned long CHttpWork::GetFailCount()/'
}
virtual_const_dropped() {
  edit platform/vekUtil/include/vek/LogMessage.h 's/virtual int GetLevel\(\) const = 0;/virtual int GetLevel() = 0;/'
}
virtual_param_const_dropped() {
  edit platform/vekHttp/include/vek/HttpUtil.h 's/virtual void OnProgress\(const HttpUtilInfo& info,/virtual void OnProgress(HttpUtilInfo\& info,/'
  edit platform/vekHttp/src/Progress.cpp 's/OnProgress\(m_info,/OnProgress(const_cast<HttpUtilInfo\&>(m_info),/'
}
virtual_slots_swapped() {
  # The two declarations trade places; the comment lines between them stay where they are.
  edit include/IHttpInterface.h 's/(  virtual void CleanHttpCache\(\) = 0;\n)((?:  \/\/.*\n)*)(  virtual std::string GetCachedGetDomain\(\) = 0;\n)/$3$2$1/'
}
virtual_inserted() {
  edit include/IHttpInterface.h 's/(  virtual void CleanHttpCache\(\) = 0;\n)/$1  virtual void CleanAll() = 0;\n/'
  edit src/http/HttpWork.h 's/(\n\s*void CleanHttpCache\(\) override;)/$1\n  void CleanAll() override {}/'
}
layout_field_inserted() {
  edit include/IHttpInterface.h 's/(  std::string strMd5;)/  std::string strAddedForTheAbiCheck;\n$1/'
}
layout_fields_swapped() {
  edit platform/vekUtil/include/vek/LogMessage.h 's/(  uint64_t nThreadId = 0;[^\n]*\n)(  int64_t nTimeMs = 0;[^\n]*\n)/$2$1/'
}
layout_field_type() {
  edit platform/vekHttp/include/vek/HttpUtil.h 's/  uint32_t nTimeout = 30000; /  uint64_t nTimeout = 30000; /'
}
enumerator_value() {
  edit include/IHttpInterface.h 's/HTTP_REQUEST_STAGE_SRV_DOMAIN = 4,/HTTP_REQUEST_STAGE_SRV_DOMAIN = 5,/'
}
enumerator_value_platform() {
  edit platform/vekUtil/include/vek/LogMessage.h 's/VEK_LOG_TRACE = 6,/VEK_LOG_TRACE = 7,/'
}
free_function_return_type() {
  edit include/NivexVersion.h 's/NIVEX_API unsigned int GetNivexCommonVersionNum\(\);/NIVEX_API unsigned long GetNivexCommonVersionNum();/'
  edit src/common/NivexVersion.cpp 's/unsigned int GetNivexCommonVersionNum\(\)/unsigned long GetNivexCommonVersionNum()/'
}
function_param_type() {
  edit platform/vekUtil/include/vek/SafeFile.h 's/static bool CheckWritable\(const std::string& path\);/static bool CheckWritable(const char* path);/'
  edit platform/vekUtil/src/SafeFile.cpp 's/bool CSafeFile::CheckWritable\(const std::string& path\) \{/bool CSafeFile::CheckWritable(const char* pathText) {\n  const std::string path(pathText);/'
}
function_removed() {
  edit include/NivexVersion.h 's/NIVEX_API const char\* GetNivexCommonVersion\(\);\n//'
  edit src/common/NivexVersion.cpp 's/const char\* GetNivexCommonVersion\(\) \{[^}]*\}\n//'
}
added_member_function() {
  edit include/GlobalDomainConfig.h 's/(class NIVEX_API CGlobalDomainConfig \{\n public:\n)/$1  int AddedForTheAbiCheck() const;\n/'
  append src/domain/GlobalDomainConfig.cpp $'int CGlobalDomainConfig::AddedForTheAbiCheck() const { return 1; }\n'
}
added_free_function() {
  edit include/NivexVersion.h 's/(NIVEX_API unsigned int GetNivexCommonVersionNum\(\);\n)/$1NIVEX_API int GetNivexCommonAddedForTheAbiCheck();\n/'
  append src/common/NivexVersion.cpp $'namespace vek {\nint GetNivexCommonAddedForTheAbiCheck() { return 1; }\n}\n'
}
same_type_by_another_name() {
  edit platform/vekHttp/include/vek/HttpUtil.h 's/  uint32_t nConnectTimeout = 10000; /  unsigned int nConnectTimeout = 10000; /'
}
added_enumerator_at_end() {
  edit include/IHttpInterface.h 's/(  REQUEST_ROUTE_CACHE_PROXY = 2,[^\n]*\n)/$1  REQUEST_ROUTE_ADDED_FOR_THE_ABI_CHECK = 3,\n/'
}

# change | library | break or addition | abidiff's words
table=(
  "virtual_param_bool_to_int|nivexCommon|break|'method virtual bool IHttpInterface::SetHttpsConf(bool)', virtual at voffset 0/"
  "virtual_param_string_to_view|nivexCommon|break|'method virtual std::string IHttpInterface::RemoveProtocol(const std::string&)', virtual at voffset"
  "virtual_param_float_to_double|nivexCommon|break|'method virtual void IResourceMonitorEvent::OnCpuLoadHigh(float)', virtual at voffset"
  "virtual_return_type|nivexCommon|break|type name changed from 'unsigned int' to 'unsigned long int'"
  "virtual_const_dropped|vekUtil|break|'method virtual int vek::ILogSink::GetLevel() const', virtual at voffset"
  "virtual_param_const_dropped|vekHttp|break|'method virtual void vek::IHttpProgressObserver::OnProgress(const vek::HttpUtilInfo&, uint64_t, int64_t)', virtual at voffset"
  "virtual_slots_swapped|nivexCommon|break|'method virtual void IHttpInterface::CleanHttpCache()' has some sub-type changes"
  "virtual_inserted|nivexCommon|break|member function insertion"
  "layout_field_inserted|nivexCommon|break|'std::string strAddedForTheAbiCheck', at offset"
  "layout_fields_swapped|vekUtil|break|'int64_t nTimeMs' offset changed from"
  "layout_field_type|vekHttp|break|type of 'uint32_t nTimeout' changed"
  "enumerator_value|nivexCommon|break|'EHttpRequestStage::HTTP_REQUEST_STAGE_SRV_DOMAIN' from value '4' to '5'"
  "enumerator_value_platform|vekUtil|break|'vek::VekLogLevel::VEK_LOG_TRACE' from value '6' to '7'"
  "free_function_return_type|nivexCommon|break|return type changed"
  "function_param_type|vekUtil|break|[D] 'method bool vek::CSafeFile::CheckWritable("
  "function_removed|nivexCommon|break|[D] 'function const char* vek::GetNivexCommonVersion()'"
  "added_member_function|nivexCommon|addition|[A] 'method int CGlobalDomainConfig::AddedForTheAbiCheck() const'"
  "added_free_function|nivexCommon|addition|[A] 'function int vek::GetNivexCommonAddedForTheAbiCheck()'"
  "added_enumerator_at_end|nivexCommon|passes|"
  "same_type_by_another_name|vekHttp|passes|"
)

failures=0
for row in "${table[@]}"; do
  IFS='|' read -r change lib kind words <<<"$row"
  if ! "$change" || ! build_lib "$lib"; then
    echo "FAIL: $change: the change does not apply to this tree or does not build (above)" >&2
    failures=$((failures + 1))
    restore
    continue
  fi
  set +e
  bash "$here/abi.sh" check "$tree" "$(libfile "$lib")" >"$work/check.out" 2>&1
  rc=$?
  set -e
  restore
  out=$(cat "$work/check.out")
  verdict=
  case $kind in
    break)
      [ "$rc" -eq 1 ] && grep -q "incompatible ABI change" <<<"$out" || verdict="the check did not fail as incompatible (status $rc)" ;;
    addition)
      [ "$rc" -eq 0 ] && grep -q "compatible addition" <<<"$out" || verdict="the check did not pass it as a compatible addition (status $rc)" ;;
    passes)
      [ "$rc" -eq 0 ] || verdict="the check did not pass it (status $rc)" ;;
  esac
  if [ -z "$verdict" ] && [ -n "$words" ] && ! grep -qF -- "$words" <<<"$out"; then
    verdict="abidiff's report lacks: $words"
  fi
  if [ -n "$verdict" ]; then
    echo "FAIL: $change ($lib): $verdict" >&2
    head -n 60 "$work/check.out" | sed 's/^/    /' >&2
    failures=$((failures + 1))
  else
    echo "ok: $change ($lib): $kind"
  fi
done
# The copy is back as it was: its libraries match their baselines again.
for lib in nivexCommon vekUtil vekHttp; do build_lib "$lib" || fail "rebuilding $lib"; done
bash "$here/abi.sh" check "$tree" "$(libfile nivexCommon)" "$(libfile vekUtil)" "$(libfile vekHttp)" >"$work/check.out" 2>&1 ||
  { cat "$work/check.out" >&2; fail "the restored copy differs from its baselines"; }
[ "$failures" -eq 0 ] || fail "$failures of ${#table[@]} changes were not judged right"
echo "abi breaks: all ${#table[@]} changes judged right"
