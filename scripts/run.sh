#!/usr/bin/env bash
# Installs what is missing, builds the programs (release build) and runs what the system has so
# far: two processes exchanging RPC over the framework (the echo server and its client).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
build=${KR_BUILD:-$root/build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKR_BUILD_TESTS=OFF -DKR_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

tmp=$(mktemp -d /tmp/kr-run.XXXXXX)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

"$build/examples/rpc_echo_server" 127.0.0.1 0 >"$tmp/server.out" 2>&1 &
server_pid=$!
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$tmp/server.out")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { cat "$tmp/server.out"; echo "echo server did not start" >&2; exit 1; }
echo "echo server on 127.0.0.1:$port"
"$build/examples/rpc_echo_client" 127.0.0.1 "$port" "连接正常 / connection ok"
echo "round trip between two processes: ok"
