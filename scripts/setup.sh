#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the database need.
# Idempotent: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config ccache git
  libboost-dev libboost-system-dev libboost-thread-dev libboost-filesystem-dev
  libboost-date-time-dev libboost-regex-dev libboost-program-options-dev
  libbson-dev liblog4cxx-dev libtinyxml-dev libmariadb-dev
  libgtest-dev libgmock-dev libbenchmark-dev libgdbm-dev libcrypt-dev
  mariadb-server mariadb-client
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
