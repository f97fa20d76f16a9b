#!/usr/bin/env bash
# Installs the Debian packages that building, testing, benchmarking and the demo need (dpkg-dev,
# file and lintian for the Debian packages of the build, abigail-tools for the ABI check,
# clang-format for the format check of .ci/run).
# Idempotent and quick when everything is present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libcurl4-openssl-dev libssl-dev libjsoncpp-dev libsimpleini-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev zlib1g-dev
  microsocks nginx openssl curl procps time python3
  iproute2 nftables ethtool vde2 gnuplot-nox
  clang libclang-rt-14-dev clang-format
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
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
