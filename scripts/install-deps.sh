#!/usr/bin/env bash
# Installs the Debian packages that building, testing, benchmarking and the demo need (dpkg-dev,
# file and lintian for the Debian packages of the build, abigail-tools for the ABI check,
# clang-format for the format check of .ci/run, clang-tidy for its check of the function sizes,
# apache2 and lighttpd with its deflate and TLS
# modules for the interop tests, which start their own instances).
# Idempotent and quick when everything is present. The packages' own services are not started
# (the tests never use them): where no policy-rc.d says so already, one does for the install.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libcurl4-openssl-dev libssl-dev libjsoncpp-dev libsimpleini-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev zlib1g-dev
  microsocks nginx openssl curl procps time python3
  apache2 lighttpd lighttpd-mod-deflate lighttpd-mod-openssl
  iproute2 nftables ethtool vde2 gnuplot-nox
  clang libclang-rt-14-dev clang-format clang-tidy
  dpkg-dev file lintian abigail-tools
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "install-deps: installing ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# Written by install-deps.sh for the time of its install: no service starts.\nexit 101\n' |
    $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  trap '$SUDO rm -f "$policy"' EXIT
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
