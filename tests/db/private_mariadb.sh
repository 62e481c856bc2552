#!/usr/bin/env bash
# A private MariaDB server for tests that stop and restart it, started the same way as
# scripts/lib.sh does.
#   private_mariadb.sh init DIR PORT PASSWORD   create, start, add user coffer
#   private_mariadb.sh start DIR PORT           start an initialised server
#   private_mariadb.sh stop DIR                 stop it and wait until it has exited
set -euo pipefail
cmd=$1
dir=$2

start() {
  local port=$1
  mariadbd --no-defaults --datadir="$dir/data" --user="$(id -un)" --socket="$dir/sock" \
    --port="$port" --bind-address=127.0.0.1 --skip-name-resolve --innodb-flush-log-at-trx-commit=2 \
    --log-error="$dir/error.log" --pid-file="$dir/pid" </dev/null >/dev/null 2>&1 &
  for _ in $(seq 1 150); do
    mariadb --no-defaults -uroot -S "$dir/sock" -e 'select 1' >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  echo "private server did not start" >&2
  return 1
}

case $cmd in
  init)
    mkdir -p "$dir"
    mariadb-install-db --no-defaults --datadir="$dir/data" --user="$(id -un)" \
      --auth-root-authentication-method=normal >"$dir/install.log" 2>&1
    start "$3"
    mariadb --no-defaults -uroot -S "$dir/sock" -e "
      create user 'coffer'@'127.0.0.1' identified by '$4';
      grant all on *.* to 'coffer'@'127.0.0.1';"
    ;;
  start)
    start "$3"
    ;;
  stop)
    if [ -f "$dir/pid" ]; then
      pid=$(cat "$dir/pid")
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 150); do
        kill -0 "$pid" 2>/dev/null || exit 0
        sleep 0.2
      done
      kill -9 "$pid" 2>/dev/null || true
    fi
    ;;
esac
