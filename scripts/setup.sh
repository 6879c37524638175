#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the database need.
# Idempotent: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config ccache git lld
  libboost-dev libboost-system-dev libboost-thread-dev libboost-filesystem-dev
  libboost-date-time-dev libboost-regex-dev libboost-program-options-dev
  libbson-dev liblog4cxx-dev libtinyxml-dev libmariadb-dev
  libgtest-dev libgmock-dev libbenchmark-dev libgdbm-dev libcrypt-dev libtcmalloc-minimal4 libgoogle-perftools-dev
  mariadb-server mariadb-client iproute2
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0

# A freshly booted machine updates its own packages first: apt-get waits for that, up to a bound,
# instead of failing at once on the held lock.
lock_wait=${KR_APT_LOCK_WAIT:-900}
lock_files=${KR_APT_LOCK_FILES:-/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock}
deadline=$(( $(date +%s) + lock_wait ))

# Pid holding one of the package locks (any kind of lock /proc/locks lists), or nothing.
lock_holder() {
  local file dev id
  for file in $lock_files; do
    [ -e "$file" ] || continue
    dev=$((16#$(stat -c %D "$file")))
    id=$(printf '%02x:%02x:%s' $(((dev >> 8) & 0xfff)) $(((dev & 0xff) | ((dev >> 12) & 0xfff00))) "$(stat -c %i "$file")")
    awk -v id="$id" '{ for (i = 2; i <= NF; i++) if ($i == id) { print $(i - 1); exit } }' /proc/locks | grep . && return 0
  done
  return 0
}
wait_for_package_lock() {
  local pid said=""
  while pid=$(lock_holder) && [ -n "$pid" ]; do
    if [ "$(date +%s)" -ge "$deadline" ]; then
      echo "the package lock is still held by pid $pid after $lock_wait s: try again once it is done" >&2
      exit 1
    fi
    if [ -z "$said" ]; then
      echo "waiting up to $(( deadline - $(date +%s) )) s for the package lock, held by pid $pid ($(tr '\0' ' ' </proc/"$pid"/cmdline 2>/dev/null | cut -c1-80))"
      said=1
    fi
    sleep 2
  done
}
# apt-get with the rest of the bound as its own lock time-out (the dpkg lock of an install); the
# lists lock of an update is not covered by that option, so a failed update is tried again while
# the lock it met is held and the bound allows.
apt_get() {
  local status
  while :; do
    wait_for_package_lock
    status=0
    $SUDO apt-get -o DPkg::Lock::Timeout=$(( deadline - $(date +%s) > 0 ? deadline - $(date +%s) : 0 )) "$@" || status=$?
    [ "$status" -ne 0 ] && [ -n "$(lock_holder)" ] && [ "$(date +%s)" -lt "$deadline" ] || return "$status"
  done
}

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
