#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (AddressSanitizer + UndefinedBehavior-
# Sanitizer), starts a throwaway MariaDB on a private folder and a loopback port, runs the whole
# suite, then runs the threaded suites again under ThreadSanitizer, and last the whole system's
# scenario (scripts/run.sh --check) on the sanitizer build. MariaDB is stopped and its folder
# removed whatever happens; SIGINT or SIGTERM to the script's own pid stops it and what it started.
set -euo pipefail
# shellcheck source=scripts/signals.sh
source "$(dirname "${BASH_SOURCE[0]}")/signals.sh"
default_sigint "${BASH_SOURCE[0]}" "$@"

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
tmp=""
db_pid=""
cleanup() {
  stop_child
  if [ -n "$db_pid" ] && kill -0 "$db_pid" 2>/dev/null; then
    kill "$db_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$db_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$db_pid" 2>/dev/null || true
    wait "$db_pid" 2>/dev/null || true
  fi
  [ -z "$tmp" ] || rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# A line per step with the time, the seconds since the start and the CPU spent so far (the script's
# own, then what it waited for: user, system), so a CI log shows where a run's time went.
step() {
  echo "=== test.sh: $1 at $(date -u +%H:%M:%S) UTC, ${SECONDS} s in; CPU so far:"
  times
  # The free space too: a full disk fails a run in whatever step writes next.
  df -h "$root" /tmp | awk 'NR > 1 && !seen[$6]++ {print "disk " $6 ": " $4 " free of " $2}'
}
step setup
run_child bash scripts/setup.sh

# A compiler cache with nothing in it only adds to a build: each unit is preprocessed once more and
# stored (a cold cache made a subset build on one core a fifth slower: 499 s against 406 s). A fresh
# machine's run goes without it; a cache that holds anything (a developer's) is used as before.
if [ -z "${CCACHE_DISABLE:-}" ] && command -v ccache >/dev/null &&
   [ "$(ccache --print-stats 2>/dev/null | awk '$1 == "files_in_cache" {print $2}')" = 0 ]; then
  echo "test.sh: the compiler cache is empty: building without it"
  export CCACHE_DISABLE=1
fi

jobs=$(nproc)
build=${KR_TEST_BUILD:-$root/build/test}
tsan_build=${KR_TSAN_BUILD:-$root/build/tsan}

# Line tables only (-g1): the sanitizers' reports keep their functions, files and lines, and a clean
# build spends a fifth less than with full debug information. Unity builds (KR_UNITY) halve what a
# clean build compiles; a fresh machine builds everything once. Each target is one batch (batch size
# 0): most of a batch's time is the headers and templates its files share, so three batches of a
# layer merged cost half of the three. Precompiled headers for the suites and benchmarks only: their
# units are -O0, mostly parsing (the suites' units took 1,394 s without, 1,209 s with), where a
# library's unit is mostly code generation and reading the header cost more than it saved (a subset
# built cold on one core: 655 s without, 765 s with). The suites' own code is compiled at -O0
# (KR_SUITE_FLAGS): it drives the code under test, which keeps -O1. In the ASan build the suites'
# own code also goes without UBSan's checks, which were two fifths of a suite unit's compile (a
# unit alone: 65 s with both, 40 s with ASan alone, 28 s with neither); the code under test keeps
# both sanitizers, and ASan still covers the suites' memory. The benchmarks are built here
# only to show they compile (they are run from a release build): at -O0 without the sanitizers, and
# not linked (KR_BENCH_LINK).
suite_flags=-O0
asan_suite_flags="$suite_flags -fno-sanitize=undefined"
batch=(-DKR_UNITY=ON -DKR_UNITY_BATCH_SIZE=0 -DKR_PCH_SUITES_ONLY=ON)
step "ASan+UBSan build"
run_child cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DKR_SANITIZE=address -DKR_BUILD_BENCH=ON "${batch[@]}" -DKR_SUITE_FLAGS="$asan_suite_flags" \
  -DKR_BENCH_FLAGS="-O0 -fno-sanitize=all" -DKR_BENCH_LINK=OFF >/dev/null
run_child cmake --build "$build" -j "$jobs"

step "ASan+UBSan suites (with the database's start)"
tmp=$(mktemp -d /tmp/kr-test.XXXXXX)

source scripts/mariadb.sh
start_throwaway_mariadb "$tmp"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export XDG_DATA_HOME="$tmp/appdata"
mkdir -p "$XDG_DATA_HOME"

# ctest with the outputs of its failed tests repeated after its summary: the end of the run is
# what a CI log keeps, and a failure's cause must be there.
# A suite's cases share a few processes (gtest shards), so a shard's output can pass ctest's
# default cap for a failed test's output (300 kB) and lose its end, where gtest names the failures.
run_ctest() {
  local dir=$1
  shift
  if run_child ctest --test-dir "$dir" --test-output-size-failed 4000000 "$@"; then return 0; fi
  local failed="$dir/Testing/Temporary/LastTestsFailed.log" log="$dir/Testing/Temporary/LastTest.log"
  if [ -f "$failed" ] && [ -f "$log" ]; then
    local name
    while IFS=: read -r _ name; do
      echo "===== output of the failed test $name (last 80 lines)"
      awk -v t="$name" '$0 ~ ("Test: " t "$") {on = 1; next} on && /^<end of output>/ {exit} on' "$log" | tail -n 80
    done < <(head -n 5 "$failed")
  fi
  return 1
}

# Twice as many suites as cores: half their time is spent waiting (timers, peers, child programs),
# and on two cores this took the suites from 159 s to 111 s.
run_ctest "$build" --output-on-failure -j "$((2 * jobs))" --timeout 600

step "TSan build"
run_child cmake -S . -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DKR_SANITIZE=thread -DKR_BUILD_BENCH=OFF "${batch[@]}" -DKR_SUITE_FLAGS="$suite_flags" >/dev/null
run_child cmake --build "$tsan_build" -j "$jobs" --target threaded_tests
step "TSan suites"
if ctest --test-dir "$tsan_build" -N -L threaded | grep -q 'Total Tests: [1-9]'; then
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp} \
  run_ctest "$tsan_build" --output-on-failure -j "$jobs" -L threaded --timeout 600
fi

# The whole system over real processes of the sanitizer build: run.sh starts its own throwaway
# database (the suites' one is left out) and exits with the scenario's status.
step "scenario"
run_child env -u KR_MYSQL_HOST -u KR_MYSQL_PORT -u KR_MYSQL_USER -u KR_MYSQL_PASSWORD -u KR_MYSQL_DB -u KR_MYSQL_SOCKET \
  KR_BUILD="$build" bash scripts/run.sh --check
step done
