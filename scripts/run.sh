#!/usr/bin/env bash
# Installs what is missing and builds the programs (release build).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
build=${KR_BUILD:-$root/build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
echo "built in $build"
