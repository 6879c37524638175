# Sourced by the test and run scripts: starts a throwaway MariaDB server on a private data folder
# and a free loopback port, and exports its connection settings:
#   KR_MYSQL_HOST KR_MYSQL_PORT KR_MYSQL_USER KR_MYSQL_PASSWORD KR_MYSQL_DB
# The caller stops it by the pid in $db_pid.

port_is_free() {
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

start_throwaway_mariadb() {
  local dir=$1
  local data="$dir/mysql-data" sock="$dir/mysql.sock" log="$dir/mysql.log"
  mkdir -p "$data"
  # A small redo log (the default preallocates 96 MB): the tests' data is a few MB.
  mariadb-install-db --no-defaults --datadir="$data" --user=root --auth-root-authentication-method=socket \
    --skip-test-db --innodb-log-file-size=16M >"$dir/install.log" 2>&1 || { cat "$dir/install.log"; return 1; }

  local port attempt
  for attempt in 1 2 3 4 5; do
    port=$(( 20000 + RANDOM % 30000 ))
    port_is_free "$port" || continue
    mariadbd --no-defaults --user=root --datadir="$data" --socket="$sock" --port="$port" \
      --bind-address=127.0.0.1 --skip-name-resolve --innodb-buffer-pool-size=64M --innodb-log-file-size=16M \
      --log-error="$log" --pid-file="$dir/mysql.pid" &
    db_pid=$!
    local i
    for i in $(seq 1 300); do
      if mariadb-admin --no-defaults --socket="$sock" -uroot ping >/dev/null 2>&1; then break; fi
      kill -0 "$db_pid" 2>/dev/null || break
      sleep 0.1
    done
    if mariadb-admin --no-defaults --socket="$sock" -uroot ping >/dev/null 2>&1; then
      break
    fi
    kill "$db_pid" 2>/dev/null || true
    wait "$db_pid" 2>/dev/null || true
    db_pid=""
  done
  if [ -z "$db_pid" ]; then
    echo "could not start MariaDB" >&2
    cat "$log" >&2 || true
    return 1
  fi

  local password
  password=$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20)
  mariadb --no-defaults --socket="$sock" -uroot <<SQL
CREATE DATABASE krtest CHARACTER SET utf8mb4;
CREATE USER 'kr'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON krtest.* TO 'kr'@'127.0.0.1';
FLUSH PRIVILEGES;
SQL
  export KR_MYSQL_HOST=127.0.0.1 KR_MYSQL_PORT=$port KR_MYSQL_USER=kr KR_MYSQL_PASSWORD=$password KR_MYSQL_DB=krtest
  export KR_MYSQL_SOCKET=$sock
}
