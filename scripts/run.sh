#!/usr/bin/env bash
# Installs what is missing, builds the programs (release build) and runs the whole system on its
# sample configuration from bin/ of the build: a throwaway MariaDB (unless KR_MYSQL_HOST, _PORT,
# _USER, _PASSWORD and _DB name a database of one's own) with the service's tables and sample rows;
# the daemon, logged in to by daemon_probe, starts the simulated account server, the two simulated
# market-data fronts, the quoter, the broker host with the paper-trading module and the trade
# service. Once the service serves, the scripted client walks it through its steps, each printed.
# Ctrl-C (or --check, right after the scenario, with its status) stops everything that was started,
# by pid, and removes the run's folder; so does SIGINT or SIGTERM sent to the script's own pid, at
# any stage. KR_BUILD names an existing build folder to run instead.
set -euo pipefail
# shellcheck source=scripts/signals.sh
source "$(dirname "${BASH_SOURCE[0]}")/signals.sh"
default_sigint "${BASH_SOURCE[0]}" "$@"
check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: scripts/run.sh [--check]" >&2; exit 2 ;;
esac
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
programs_to_build=(KrDaemon daemon_probe KrSimAccountServer KrSimMdFront KrMdQuoter KrBroker KrSimBroker KrService
  scripted_client)
if [ -n "${KR_BUILD:-}" ]; then
  # An existing build (the tests' sanitizer build, say) keeps its own settings.
  [ -f "$KR_BUILD/build.ninja" ] || { echo "KR_BUILD=$KR_BUILD is not a configured build folder" >&2; exit 2; }
  build=$(cd "$KR_BUILD" && pwd)
fi
# Until the run's own clean-up is in place, a signal stops the set-up or the build under way.
trap stop_child EXIT
trap 'exit 130' INT TERM
if [ -n "${KR_BUILD:-}" ]; then
  run_child cmake --build "$build" -j "$(nproc)" --target "${programs_to_build[@]}"
else
  run_child bash scripts/setup.sh
  build=$root/build/release
  run_child cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKR_BUILD_TESTS=OFF -DKR_BUILD_BENCH=OFF >/dev/null
  run_child cmake --build "$build" -j "$(nproc)"
fi

bin=$build/bin
[ -x "$bin/KrService" ] || { echo "KrService is not built in $build" >&2; exit 1; }
mkdir -p "$bin/logs"
daemon_log=$bin/logs/KrDaemon.log
tmp=$(mktemp -d /tmp/kr-run.XXXXXX)
# Every run starts from empty local stores and broker books: the application-data folder (stores,
# market-data flow files, the paper-trading state) is the run's own.
export XDG_DATA_HOME=$tmp/appdata
mkdir -p "$XDG_DATA_HOME"
# The service's copy of its configuration gets a user_auth of its own in place of the placeholder.
sed -i "s/user_auth=\"[0-9A-Fa-f]*\"/user_auth=\"$(od -An -tx1 -N20 /dev/urandom | tr -d ' \n')\"/" "$bin/config/KrService.xml"

# host:port of a sample configuration: [key] of an INI file, or the daemon's listen_ip/listen_port.
ini_value() { sed -n "s/^$2=//p" "$bin/config/$1" | head -n 1 | tr -d '\r'; }
# [key] of a section of an INI file.
ini_section_value() { sed -n "/^\[$2\]/,/^\[/s/^$3=//p" "$bin/config/$1" | head -n 1 | tr -d '\r'; }
daemon_address=$(sed -n 's/.*listen_ip="\([^"]*\)" listen_port="\([0-9]*\)".*/\1:\2/p' "$bin/config/KrDaemon.xml")
front1=$(ini_value KrSimMdFront1.ini listen_address)
front2=$(ini_value KrSimMdFront2.ini listen_address)
quoter=$(ini_value KrMdQuoter.ini listen_address)
broker="$(ini_value KrBroker.ini ip):$(ini_value KrBroker.ini port)"
account_server="$(ini_value KrSimAccountServer.ini host):$(ini_value KrSimAccountServer.ini port)"
service=$(sed -n 's/.* ip="\([^"]*\)" port="\([0-9]*\)".*/\1:\2/p' "$bin/config/KrService.xml" | head -n 1)
# Address of a guarded program, by its name and argument as the daemon's log gives them.
address_of() {
  case "$1 $2" in
    "KrSimMdFront config/KrSimMdFront1.ini") echo "$front1" ;;
    "KrSimMdFront config/KrSimMdFront2.ini") echo "$front2" ;;
    "KrMdQuoter "*) echo "$quoter" ;;
    "KrBroker "*) echo "$broker" ;;
    "KrSimAccountServer "*) echo "$account_server" ;;
    "KrService "*) echo "$service" ;;
    *) echo "-" ;;
  esac
}
# Whether something listens on host:port, asked of the kernel's socket table: a probe connection
# leaves a TIME_WAIT on an ephemeral port, and one that fell on a port of the sample configuration
# kept its server from binding it for a minute.
accepts() {
  if command -v ss >/dev/null 2>&1; then
    ss -Hltn "sport = :${1##*:}" 2>/dev/null | grep -q .
  else
    (exec 3<>"/dev/tcp/${1%:*}/${1##*:}") 2>/dev/null
  fi
}

daemon_pid=""
probe_pid=""
db_pid=""
log_start=0
# Pids of the programs the daemon started in this run (its "Start program (pid=...)" and
# "restart (pid=...)" lines).
started_pids() {
  [ -f "$daemon_log" ] || return 0
  tail -c +"$((log_start + 1))" "$daemon_log" |
    sed -n -e 's/.*Start program (pid=\([0-9]*\)).*/\1/p' -e 's/.* restart (pid=\([0-9]*\)).*/\1/p'
}
guarded_alive() {
  local pid
  for pid in $(started_pids); do
    [ -d "/proc/$pid" ] && [ "$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null)" != Z ] && return 0
  done
  return 1
}
wait_for() {  # wait_for <seconds> <command...>: true once the command succeeds
  local limit=$(( $(date +%s) + $1 )); shift
  until "$@"; do
    [ "$(date +%s)" -ge "$limit" ] && return 1
    sleep 0.2
  done
}
not() { ! "$@"; }

stop_all() {
  # The probe's connection ends: the daemon kills its programs.
  if [ -n "$probe_pid" ]; then
    kill "$probe_pid" 2>/dev/null || true
    wait "$probe_pid" 2>/dev/null || true
    probe_pid=""
  fi
  if ! wait_for 15 not guarded_alive; then
    # The daemon did not: its own programs go by pid, each checked to still be what it started.
    local pid
    for pid in $(started_pids); do
      case "$(basename "$(readlink "/proc/$pid/exe" 2>/dev/null)")" in
        KrSimAccountServer | KrSimMdFront | KrMdQuoter | KrBroker | KrService) kill -9 "$pid" 2>/dev/null || true ;;
      esac
    done
  fi
  if [ -n "$daemon_pid" ]; then
    kill "$daemon_pid" 2>/dev/null || true
    wait_for 5 not kill -0 "$daemon_pid" 2>/dev/null || kill -9 "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
    daemon_pid=""
  fi
  if [ -n "$db_pid" ]; then
    kill "$db_pid" 2>/dev/null || true
    wait "$db_pid" 2>/dev/null || true
    db_pid=""
  fi
}
cleanup() {
  stop_child
  stop_all
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
fail() {
  echo "$1" >&2
  if [ -n "$daemon_pid" ] && [ -f "$daemon_log" ]; then
    echo "--- last lines of $daemon_log (watch and poll lines left out):" >&2
    tail -c +"$((log_start + 1))" "$daemon_log" | grep -v -e "Daemon do watch" -e "Daemon timer post watch" -e "Check services" |
      tail -n 20 >&2
  fi
  # The programs the daemon starts write their own errors (a port they cannot bind, say) to its output.
  if [ -n "$daemon_pid" ] && [ -s "$tmp/daemon.out" ]; then
    echo "--- last lines of the output of the daemon and its programs:" >&2
    tail -n 20 "$tmp/daemon.out" >&2
  fi
  exit 1
}

# A closed connection whose local side took a sample port by chance (TIME_WAIT, after a test run's
# thousands of connections) keeps that port's server from binding it for up to a minute: wait.
held() { command -v ss >/dev/null 2>&1 && ss -Htan "sport = :${1##*:}" 2>/dev/null | grep -qv LISTEN; }
for address in "$account_server" "$daemon_address" "$front1" "$front2" "$quoter" "$broker" "$service"; do
  if accepts "$address"; then fail "$address is already in use: is the system running already?"; fi
  for _ in $(seq 1 130); do held "$address" || break; sleep 0.5; done
done

# The account server's sample user gets a random password in this run (kept in $tmp/account.password
# until the run ends); the hash in the copy of its configuration is of that one.
(umask 077 && od -An -tx1 -N12 /dev/urandom | tr -d ' \n' >"$tmp/account.password")
account_hash=$("$bin/KrSimAccountServer" --hash <"$tmp/account.password")
sed -i "s|^demo=.*|demo=$account_hash|" "$bin/config/KrSimAccountServer.ini"

# The service's database: the throwaway MariaDB of the tests unless KR_MYSQL_* name one, loaded with
# the service's tables and the sample rows (the sample user, earlier days' history of the account).
if [ -z "${KR_MYSQL_HOST:-}" ]; then
  # shellcheck source=scripts/mariadb.sh
  source "$root/scripts/mariadb.sh"
  start_throwaway_mariadb "$tmp" >/dev/null || fail "could not start MariaDB for the service"
fi
for sql in tables.sql seed.sql; do
  MYSQL_PWD=$KR_MYSQL_PASSWORD mariadb --no-defaults --protocol=tcp -h "$KR_MYSQL_HOST" -P "$KR_MYSQL_PORT" \
    -u "$KR_MYSQL_USER" "$KR_MYSQL_DB" <"$root/sim/db/$sql" || fail "could not load sim/db/$sql into the database"
done
# The run copy of the service's configuration names that database (values escaped for XML and sed).
xml_attr() { printf '%s' "$1" | sed -e 's/&/\&amp;/g' -e 's/"/\&quot;/g' -e 's/</\&lt;/g' -e 's/[\\|&]/\\&/g'; }
sed -i "s|<MySQL [^>]*/>|<MySQL ip=\"$(xml_attr "$KR_MYSQL_HOST")\" port=\"$(xml_attr "$KR_MYSQL_PORT")\" db=\"$(xml_attr "$KR_MYSQL_DB")\" user=\"$(xml_attr "$KR_MYSQL_USER")\" password=\"$(xml_attr "$KR_MYSQL_PASSWORD")\"/>|" \
  "$bin/config/KrService.xml"

# The paper-trading broker's books start on the day before (UTC+8): it settles that day when it
# starts, so the account has a statement of a previous day. The state file is BSON
# {"tradingDay": "YYYYMMDD"}; the accounts come from the INI file.
settlement_day=$(date -u -d "@$(($(date +%s) + 8 * 3600 - 86400))" +%Y%m%d)
state_file=$XDG_DATA_HOME/$(ini_section_value KrSimBroker.ini simbroker state_file)
mkdir -p "$(dirname "$state_file")"
printf '\x1e\x00\x00\x00\x02tradingDay\x00\x09\x00\x00\x00%s\x00\x00' "$settlement_day" >"$state_file"

# The daemon runs from bin/: it starts its programs from its own folder and logs to bin/logs.
[ -f "$daemon_log" ] && log_start=$(stat -c %s "$daemon_log")
service_log=$bin/logs/KrService.log
service_log_start=0
[ -f "$service_log" ] && service_log_start=$(stat -c %s "$service_log")
(cd "$bin" && exec ./KrDaemon config/KrDaemon.xml) >"$tmp/daemon.out" 2>&1 &
daemon_pid=$!
wait_for 10 accepts "$daemon_address" || fail "the daemon did not come up on $daemon_address"
echo "daemon: pid $daemon_pid, $daemon_address"

# Its login makes the daemon start the programs (it answers once they run, or after 10 s).
"$bin/daemon_probe" "$daemon_address" >"$tmp/probe.out" 2>&1 &
probe_pid=$!

programs=("account server $account_server" "market-data front 1 $front1" "market-data front 2 $front2" "quoter $quoter"
  "broker host $broker" "trade service $service")
all_up() {
  local named
  for named in "${programs[@]}"; do accepts "${named##* }" || return 1; done
}
if ! wait_for 20 all_up; then
  missing=""
  for named in "${programs[@]}"; do accepts "${named##* }" || missing="$missing, $named"; done
  fail "did not come up within 20 s: ${missing#, }"
fi
wait_for 15 grep -q '"success" : true' "$tmp/probe.out" || fail "daemon_probe could not log in: $(cat "$tmp/probe.out")"
# The service's port is bound before it serves: it serves once its portal runs.
service_runs() { tail -c +"$((service_log_start + 1))" "$service_log" 2>/dev/null | grep -q "ZADuviriv portal begin to run."; }
wait_for 20 service_runs || fail "the trade service did not start serving: see $service_log"
# One line per guarded program, with the pid of its latest start.
pids=() names=() params=()
# Lines: start|pid|name|param, or restart|old pid|new pid|.
while IFS='|' read -r kind pid value param; do
  if [ "$kind" = start ]; then
    pids+=("$pid") names+=("$value") params+=("$param")
  else
    for i in "${!pids[@]}"; do
      if [ "${pids[i]}" = "$pid" ]; then pids[i]=$value; fi
    done
  fi
done < <(tail -c +"$((log_start + 1))" "$daemon_log" | sed -n \
  -e 's/.*Start program (pid=\([0-9]*\)) "\([^"]*\)" with param "\([^"]*\)".*/start|\1|\2|\3/p' \
  -e 's/.*Old program (pid=\([0-9]*\)) ".*" terminiated, restart (pid=\([0-9]*\)).*/restart|\1|\2|/p')
for i in "${!pids[@]}"; do
  printf '  %-13s pid %-7s %-16s %s\n' "${names[$i]}" "${pids[$i]}" "$(address_of "${names[$i]}" "${params[$i]}")" \
    "${params[$i]}"
done

# The scripted client's view of the system. The sample account and its broker are those of the
# paper-trading module's INI file; the user's password stays in its file.
broker_pid=""
for i in "${!pids[@]}"; do
  if [ "${names[$i]}" = KrBroker ]; then broker_pid=${pids[$i]}; fi
done
{
  echo "service=$service"
  echo "user=demo"
  echo "password_file=$tmp/account.password"
  echo "platform=$(ini_section_value KrBroker.ini KrSimBroker platformId)"
  echo "broker=$(ini_section_value KrSimBroker.ini account.10001 broker_id)"
  echo "account_type=0"
  echo "account=10001"
  echo "account_password=$(ini_section_value KrSimBroker.ini account.10001 password)"
  echo "broker_name=SimTrade"
  echo "trade_line=$broker"
  echo "quote_line=$front1,$front2"
  echo "market=SHFE"
  echo "product=rb"
  echo "instrument=rb2501"
  echo "settlement_day=$settlement_day"
  # The check also kills the broker host and expects the daemon and the service to recover.
  if [ "$check" -eq 1 ]; then echo "broker_pid=$broker_pid"; fi
  cat "$root/sim/db/seed.scenario"
} >"$tmp/scenario.ini"
echo "scenario of the scripted client (user demo, account 10001, rb2501):"
scenario_status=0
in_bin() { cd "$bin" && exec "$@"; }
run_child in_bin ./scripted_client "$tmp/scenario.ini" || scenario_status=$?
if [ "$scenario_status" -ne 0 ]; then
  echo "the scenario FAILED (service log: $service_log)"
fi

echo "system is up"
echo "sample user: demo, password $(cat "$tmp/account.password") (a sample password, new in every run)"
echo "logs: $bin/logs"
echo "press Ctrl-C to stop"
if [ "$check" -eq 0 ]; then
  # Ctrl-C ends the wait; the probe itself ends only if the daemon goes.
  trap 'echo' INT
  wait "$probe_pid" 2>/dev/null || true
  trap 'exit 130' INT
fi
stop_all
echo "stopped"
exit "$scenario_status"
