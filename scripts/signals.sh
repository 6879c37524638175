# Sourced by run.sh and test.sh: SIGINT or SIGTERM sent to the script's own pid (as a supervisor or
# `timeout` sends it, rather than Ctrl-C to the terminal's whole process group) stops the script
# and everything it started.

# A script started in the background by a non-interactive shell has SIGINT ignored, and bash can
# neither trap nor reset a signal ignored on entry: the script then starts again with SIGINT at its
# default. Call first, as: default_sigint "${BASH_SOURCE[0]}" "$@".
default_sigint() {
  local ignored
  if [ -n "${KR_SIGINT_DEFAULTED:-}" ]; then
    unset KR_SIGINT_DEFAULTED
    return 0
  fi
  ignored=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)
  if [ -n "$ignored" ] && (( (16#$ignored >> 1) & 1 )); then
    KR_SIGINT_DEFAULTED=1 exec env --default-signal=INT bash "$@"
  fi
}

# Every process below pid $1, from the parent pids of /proc/<pid>/stat.
descendants() {
  local -A children=()
  local file line pid ppid queue
  for file in /proc/[0-9]*/stat; do
    { read -r line <"$file"; } 2>/dev/null || continue
    pid=${line%% *}
    read -r _ ppid _ <<<"${line##*) }"
    children[$ppid]+=" $pid"
  done
  queue=${children[$1]:-}
  while [ -n "${queue// /}" ]; do
    read -r pid queue <<<"$queue"
    echo "$pid"
    queue="$queue ${children[$pid]:-}"
  done
}

# run_child <command...>: runs the command in the background and waits for it with `wait`: bash
# holds a trap back until a foreground command ends, but runs it at once during `wait`. The
# script's EXIT trap calls stop_child.
child_pid=""
run_child() {
  local status=0
  "$@" &
  child_pid=$!
  wait "$child_pid" || status=$?
  child_pid=""
  return "$status"
}
# The running child and everything below it get SIGTERM (the build's compilers, the tests).
stop_child() {
  [ -n "$child_pid" ] || return 0
  local pids
  pids="$child_pid $(descendants "$child_pid")"
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null || true
  wait "$child_pid" 2>/dev/null || true
  child_pid=""
}
