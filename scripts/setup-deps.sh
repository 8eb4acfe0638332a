#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run its demo.
# Idempotent: when everything is present it prints nothing and touches nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build git pkg-config lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libmariadb-dev libboost-dev libprotobuf-dev protobuf-compiler
  libre2-dev nlohmann-json3-dev zlib1g-dev libssl-dev openssl libyaml-cpp-dev libcrypt-dev
  mariadb-server mariadb-client prometheus
  clang libclang-rt-14-dev clang-tidy strace curl procps valgrind
  dpkg-dev lintian man-db systemd
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# Service start-up is not wanted here: tests start their own servers in temporary directories.
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
