#!/usr/bin/env bash
# Usage: check_exports.sh <shared library> <version node> [header directory]
#
# Fails unless the library's dynamic symbol table holds exactly our own interface, each symbol
# with the version node (NIVEXCOMMON_1, ...): names in namespace vek, and, with a header
# directory, the global classes, templates and functions that its headers mark with NIVEX_API.
# Nothing of the standard library (no template instances) and nothing of third-party code may
# be exported; and every NIVEX_API class and function of the headers must be.
set -euo pipefail
lib=$1
node=$2
headers=${3:-}

classes=()
functions=()
if [ -n "$headers" ]; then
  # Definitions "class NIVEX_API CName {" or "... : base"; a forward declaration only lends
  # visibility to a class that is defined (and exported or not) elsewhere.
  while read -r name; do classes+=("$name"); done < <(
    grep -rhoE '(class|struct) +NIVEX_API +[A-Za-z_][A-Za-z0-9_]* *[:{]' "$headers" |
      awk '{print $3}' | sort -u)
  # "NIVEX_API type* Function(" at the start of a line (vek's are in the namespace anyway).
  while read -r name; do functions+=("$name"); done < <(
    grep -rhoE '^NIVEX_API [^(]*[ *&]([A-Za-z_][A-Za-z0-9_]*)\(' "$headers" |
      sed -E 's/.*[ *&]([A-Za-z_][A-Za-z0-9_]*)\($/\1/' | sort -u)
fi

bad=0
raw=$(nm -D --defined-only "$lib" | awk '$2 != "A" {print $3}')
# Third-party names.
if grep -E '^(curl_|Curl_|EVP_|OPENSSL_|SSL_|CRYPTO_|ERR_|BIO_|ossl_|nghttp|_ZN4Json|.*CSimpleIni|SI_)' <<<"$raw"; then
  echo "FAIL: $lib exports third-party symbols (above)" >&2
  bad=1
fi
# Every symbol carries the version node.
if grep -v "@@$node\$" <<<"$raw"; then
  echo "FAIL: $lib exports symbols without the version $node (above)" >&2
  bad=1
fi

declare -A seen=()
while IFS= read -r name; do
  name=${name%@@"$node"}
  subject=$name
  for prefix in "typeinfo name for " "typeinfo for " "vtable for " "VTT for " \
                "non-virtual thunk to " "virtual thunk to " "guard variable for "; do
    subject=${subject#"$prefix"}
  done
  ok=0
  bare=$subject
  case "$subject" in
    vek::*) ok=1; bare=${subject#vek::} ;;
  esac
  for g in ${classes[@]+"${classes[@]}"} ${functions[@]+"${functions[@]}"}; do
    case "$bare" in
      "$g"|"$g("*|"$g::"*|"$g<"*) ok=1; seen[$g]=1; break ;;
    esac
  done
  if [ "$ok" -eq 0 ]; then
    echo "unexpected export in $(basename "$lib"): $name" >&2
    bad=1
  fi
done < <(nm -D --defined-only -C "$lib" | awk '$2 != "A" {$1=""; $2=""; sub(/^  /, ""); print}')

for g in ${classes[@]+"${classes[@]}"} ${functions[@]+"${functions[@]}"}; do
  if [ -z "${seen[$g]:-}" ]; then
    echo "FAIL: $(basename "$lib") does not export $g, which its headers mark NIVEX_API" >&2
    bad=1
  fi
done

exit $bad
