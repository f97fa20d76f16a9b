#!/usr/bin/env bash
# Usage: check_exports.sh <shared library> [header directory]
#
# Fails when the library's dynamic symbol table defines anything but our own interface: names in
# namespace vek, the CSingleton statics, and the global classes and functions that the headers
# of the header directory mark with NIVEX_API. Standard library template code that the compiler
# emits with vague linkage (weak or unique symbols) is tolerated; third-party code is not.
set -euo pipefail
lib=$1
headers=${2:-}

allowed_globals=()
if [ -n "$headers" ]; then
  # "class NIVEX_API CName", "struct NIVEX_API Name", "NIVEX_API type* Function(".
  while read -r name; do allowed_globals+=("$name"); done < <(
    grep -rhoE '(class|struct) +NIVEX_API +[A-Za-z_][A-Za-z0-9_]*' "$headers" | awk '{print $3}'
    grep -rhoE '^NIVEX_API [^(]*[ *&]([A-Za-z_][A-Za-z0-9_]*)\(' "$headers" |
      sed -E 's/.*[ *&]([A-Za-z_][A-Za-z0-9_]*)\($/\1/'
  )
fi
allowed_globals+=("CSingleton<")

bad=0
# Third-party names, raw and demangled.
if nm -D --defined-only "$lib" | awk '{print $3}' |
   grep -E '^(curl_|Curl_|EVP_|OPENSSL_|SSL_|CRYPTO_|ERR_|BIO_|ossl_|nghttp|Json|_ZN4Json|.*CSimpleIni|SI_)'; then
  echo "FAIL: $lib exports third-party symbols (above)" >&2
  bad=1
fi

while IFS=$'\t' read -r type name; do
  case "$name" in
    _init|_fini|_edata|_end|__bss_start) continue ;;
  esac
  subject=$name
  for prefix in "typeinfo name for " "typeinfo for " "vtable for " "VTT for " \
                "construction vtable for " "non-virtual thunk to " "virtual thunk to " \
                "guard variable for "; do
    subject=${subject#"$prefix"}
  done
  case "$subject" in
    vek::*) continue ;;
    std::*|__gnu_cxx::*|"void std::"*|"bool std::"*|"char* std::"*)
      # Template code of the standard library, emitted where it was used.
      case "$type" in W|V|u|w|v) continue ;; esac ;;
  esac
  ok=0
  for g in "${allowed_globals[@]}"; do
    case "$subject" in
      "$g"|"$g("*|"$g::"*|"$g<"*|"CSingleton<"*) ok=1; break ;;
      # Return type first for functions: "IHttpInterface* GetHttpInstance()", "bool ParseUrl(".
      *" $g("*|*"*$g("*|*"&$g("*) ok=1; break ;;
      # Static data of CSingleton: "vek::CHttpUtil* CSingleton<vek::CHttpUtil>::m_pInstance".
      *" CSingleton<"*) ok=1; break ;;
    esac
  done
  if [ "$ok" -eq 0 ]; then
    echo "unexpected export in $(basename "$lib"): [$type] $name" >&2
    bad=1
  fi
done < <(nm -D --defined-only -C "$lib" | awk '{t=$2; $1=""; $2=""; sub(/^  /, ""); print t "\t" $0}')

exit $bad
