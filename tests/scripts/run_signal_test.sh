#!/usr/bin/env bash
# scripts/run.sh stopped by SIGINT or SIGTERM sent to its own pid while it builds (a foreground
# stage): it ends at once with the build it started. The script is started in the background of
# this non-interactive shell, as a supervisor starts it, so SIGINT reaches it ignored. cmake is a
# stand-in on PATH that notes its pid and waits; KR_BUILD names a folder that looks configured.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
tmp=$(mktemp -d /tmp/kr-run-signal-test.XXXXXX)
run=""
cleanup() {
  [ -z "$run" ] || kill -9 "$run" 2>/dev/null || true
  [ ! -s "$tmp/cmake.pid" ] || kill -9 "$(cat "$tmp/cmake.pid")" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir "$tmp/bin" "$tmp/build"
touch "$tmp/build/build.ninja"
printf '#!/bin/sh\necho $$ >"%s/cmake.pid"\nexec sleep 300\n' "$tmp" >"$tmp/bin/cmake"
chmod +x "$tmp/bin/cmake"
failed=0
fail() { echo "FAILED: $*"; failed=1; }
alive() { [ -d "/proc/$1" ] && [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" != Z ]; }

for signal in INT TERM; do
  rm -f "$tmp/cmake.pid"
  PATH="$tmp/bin:$PATH" KR_BUILD="$tmp/build" bash "$root/scripts/run.sh" >"$tmp/out" 2>&1 &
  run=$!
  for _ in $(seq 600); do [ -s "$tmp/cmake.pid" ] && break; sleep 0.1; done
  [ -s "$tmp/cmake.pid" ] || { fail "$signal: the build never started: $(cat "$tmp/out")"; continue; }
  cmake_pid=$(cat "$tmp/cmake.pid")
  kill "-$signal" "$run"
  for _ in $(seq 100); do alive "$run" || break; sleep 0.1; done
  if alive "$run"; then
    fail "$signal: run.sh still runs 10 s after the signal"
  else
    status=0
    wait "$run" || status=$?
    [ "$status" -eq 130 ] || fail "$signal: run.sh ended with status $status"
  fi
  run=""
  for _ in $(seq 50); do alive "$cmake_pid" || break; sleep 0.1; done
  alive "$cmake_pid" && fail "$signal: the build it started still runs"
done
exit "$failed"
