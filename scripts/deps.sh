#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need.
# Idempotent: does nothing (and prints nothing) when everything is already installed.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  protobuf-compiler libprotobuf-dev
  libcrypto++-dev zlib1g-dev liblz4-dev libtinyxml-dev liburiparser-dev
  openjdk-17-jdk-headless
  libgtest-dev libgmock-dev libbenchmark-dev
  liblzf-dev lz4 openssl libssl-dev python3 python3-protobuf python3-cryptography libleveldb-dev
  binutils
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "deps.sh: installing ${missing[*]} (this takes a few minutes)"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
