#!/usr/bin/env bash
# scripts/setup.sh with a package lock held: it says what it waits for, runs apt-get once the lock
# is free (with apt-get's own lock time-out), and gives up at its bound. dpkg-query and apt-get
# are stand-ins on PATH; the lock is a file of the test's own.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
tmp=$(mktemp -d /tmp/kr-setup-test.XXXXXX)
holder=""
trap 'touch "$tmp/release"; [ -z "$holder" ] || wait "$holder"; rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
# Every package is missing; apt-get notes its arguments, and whether the lock was free then.
printf '#!/bin/sh\nexit 1\n' >"$tmp/bin/dpkg-query"
printf '#!/bin/sh\n[ -e "%s/release" ] && echo "free $*" >>"%s/apt.log" || echo "held $*" >>"%s/apt.log"\n' \
  "$tmp" "$tmp" "$tmp" >"$tmp/bin/apt-get"
chmod +x "$tmp/bin/"*
touch "$tmp/lock"
export PATH="$tmp/bin:$PATH" KR_APT_LOCK_FILES="$tmp/lock"
failed=0
fail() { echo "FAILED: $*"; failed=1; }
# The lock is held (by pid $holder) from hold_lock's return until $tmp/release appears.
hold_lock() {
  rm -f "$tmp/held" "$tmp/release"
  flock "$tmp/lock" sh -c "touch '$tmp/held'; while [ ! -e '$tmp/release' ]; do sleep 0.1; done" &
  holder=$!
  while [ ! -e "$tmp/held" ]; do sleep 0.1; done
}
release_lock() { touch "$tmp/release"; wait "$holder"; holder=""; }
# Until a line matching $1 is in the output of setup.sh (false after 60 s).
await_line() {
  local i
  for i in $(seq 600); do grep -q "$1" "$tmp/out" && return 0; sleep 0.1; done
  return 1
}

# 1. Held until setup.sh says it waits: then update and install run, each with the time-out option.
hold_lock
KR_APT_LOCK_WAIT=120 bash "$root/scripts/setup.sh" >"$tmp/out" 2>&1 &
setup=$!
await_line "waiting up to [0-9]* s for the package lock, held by pid $holder" || fail "no waiting line: $(cat "$tmp/out")"
release_lock
wait "$setup" || fail "setup.sh failed: $(cat "$tmp/out")"
[ "$(grep -c '^free -o DPkg::Lock::Timeout=[0-9]' "$tmp/apt.log")" -eq 2 ] || fail "apt-get runs: $(cat "$tmp/apt.log")"
grep -q ' update ' "$tmp/apt.log" && grep -q ' install .*libbson-dev' "$tmp/apt.log" || fail "apt-get runs: $(cat "$tmp/apt.log")"

# 2. Held past a bound of 2 s: it fails with the holder named and never runs apt-get.
rm -f "$tmp/apt.log"
hold_lock
status=0
KR_APT_LOCK_WAIT=2 timeout 60 bash "$root/scripts/setup.sh" >"$tmp/out" 2>&1 || status=$?
release_lock
[ "$status" -eq 1 ] || fail "status $status at the bound: $(cat "$tmp/out")"
grep -q "still held by pid [0-9]* after 2 s" "$tmp/out" || fail "no bound line: $(cat "$tmp/out")"
[ ! -e "$tmp/apt.log" ] || fail "apt-get ran while the lock was held: $(cat "$tmp/apt.log")"
exit "$failed"
