# Shared by the scripts: paths and the build step.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export PATH="$root/tools/node_modules/.bin:$PATH"
export COFFER_ANVIL="$root/tools/node_modules/.bin/anvil"
export COFFER_CAST="$root/tools/node_modules/.bin/cast"
# Paths relative to the checkout, so clones in other folders share one compiler cache.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
# The shared precompiled headers (cmake/package.cmake) are cacheable only with these.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime

# build DIR [cmake options...]
build() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}

# A port below the range of outgoing connections (32768 and up), so none lands on it between the
# pick and the server's bind.
free_port() {
  local p
  while :; do
    p=$(shuf -i 10000-31999 -n 1)
    (echo >"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

# Starts a private MariaDB server in a throw-away directory and exports the COFFER_TEST_DB_*
# variables the database tests read. The caller traps stop_mariadb.
start_mariadb() {
  mariadb_dir=$(mktemp -d /tmp/coffer-mariadb.XXXXXX)
  local port
  port=$(free_port)
  mariadb-install-db --no-defaults --datadir="$mariadb_dir/data" --user="$(id -un)" \
    --auth-root-authentication-method=normal >"$mariadb_dir/install.log" 2>&1
  mariadbd --no-defaults --datadir="$mariadb_dir/data" --user="$(id -un)" --socket="$mariadb_dir/sock" \
    --port="$port" --bind-address=127.0.0.1 --skip-name-resolve --innodb-flush-log-at-trx-commit=2 \
    --log-error="$mariadb_dir/error.log" --pid-file="$mariadb_dir/pid" &
  mariadb_pid=$!
  for _ in $(seq 1 100); do
    mariadb --no-defaults -uroot -S "$mariadb_dir/sock" -e 'select 1' >/dev/null 2>&1 && break
    sleep 0.2
  done
  local password
  password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  mariadb --no-defaults -uroot -S "$mariadb_dir/sock" -e "
    create user 'coffer'@'127.0.0.1' identified by '$password';
    create user 'coffer'@'localhost' identified by '$password';
    grant all on *.* to 'coffer'@'127.0.0.1'; grant all on *.* to 'coffer'@'localhost';"
  export COFFER_TEST_DB_HOST=127.0.0.1 COFFER_TEST_DB_PORT=$port COFFER_TEST_DB_USER=coffer
  export COFFER_TEST_DB_PASSWORD=$password COFFER_TEST_DB_SOCKET="$mariadb_dir/sock"
  export COFFER_TEST_DB_DATADIR="$mariadb_dir/data" COFFER_TEST_DB_PID="$mariadb_pid"
}

stop_mariadb() {
  if [ -n "${mariadb_pid:-}" ]; then
    kill "$mariadb_pid" 2>/dev/null || true
    wait "$mariadb_pid" 2>/dev/null || true
  fi
  # A test may have restarted the server; its pid file names the current one.
  if [ -n "${mariadb_dir:-}" ] && [ -f "$mariadb_dir/pid" ]; then
    kill "$(cat "$mariadb_dir/pid")" 2>/dev/null || true
  fi
  [ -n "${mariadb_dir:-}" ] && rm -rf "$mariadb_dir"
  mariadb_pid=""
  mariadb_dir=""
}

# Starts a three-node MariaDB Galera cluster on loopback (tests/db/galera_cluster.sh) and exports
# COFFER_TEST_GALERA_ADDRESSES (host:port of each node, comma separated) and the password of its
# user coffer. The cluster tests start their own; this one is for trying things by hand. The
# caller traps stop_galera.
start_galera() {
  galera_dir=$(mktemp -d /tmp/coffer-galera.XXXXXX)
  local password
  password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  "$root/tests/db/galera_cluster.sh" start "$galera_dir" "$password"
  COFFER_TEST_GALERA_ADDRESSES=$(cat "$galera_dir/addresses")
  export COFFER_TEST_GALERA_ADDRESSES COFFER_TEST_GALERA_PASSWORD=$password
}

stop_galera() {
  if [ -n "${galera_dir:-}" ]; then
    "$root/tests/db/galera_cluster.sh" stop "$galera_dir" || true
    rm -rf "$galera_dir"
  fi
  galera_dir=""
}
