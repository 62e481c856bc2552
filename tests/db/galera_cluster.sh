#!/usr/bin/env bash
# A three-node MariaDB Galera cluster on loopback for tests, each node a mariadbd of its own with
# its datadir under DIR, started the same way as private_mariadb.sh starts a single server.
#   galera_cluster.sh start DIR PASSWORD [PORT x12]  bootstrap node 1, join nodes 2 and 3, add
#       user coffer; the ports are SQL, group communication, state transfer (SST) and
#       incremental state transfer (IST) of nodes 1..3 in that order, picked here when not given.
#       Writes DIR/addresses: "127.0.0.1:<sql1>,127.0.0.1:<sql2>,127.0.0.1:<sql3>".
#   galera_cluster.sh kill DIR N     kill node N at once (SIGKILL), as a crash would
#   galera_cluster.sh restart DIR N  start node N again and wait until it has rejoined and synced
#   galera_cluster.sh stop DIR       stop every node and wait until each has exited
# Every wait is bounded; a node that does not come up fails the start with its error log.
set -euo pipefail
cmd=$1
dir=$2
provider=/usr/lib/galera/libgalera_smm.so
# A killed node leaves the cluster's view after a few seconds rather than the default quarter
# minute; not much less, or a busy test machine makes live nodes look dead.
evs="evs.suspect_timeout=PT3S;evs.inactive_timeout=PT6S"

# A port below the range of outgoing connections, so none can land on it while its node is down.
free_port() {
  local p
  while :; do
    p=$(shuf -i 20000-31999 -n 1)
    (echo >"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

# The nodes' own user. Not root: the rsync daemon that receives a state transfer switches a root
# caller to "nobody", which may not write the datadir.
run_user=$(id -un)
if [ "$(id -u)" -eq 0 ] && id mysql >/dev/null 2>&1; then run_user=mysql; fi

client() {
  mariadb --no-defaults -uroot -S "$dir/node$1/sock" -N -B -e "$2"
}

status_of() {
  client "$1" "SHOW STATUS LIKE '$2'" 2>/dev/null | cut -f2
}

start_node() {
  local n=$1 bootstrap=${2:-}
  local i=$((n - 1))
  local gcomm="gcomm://127.0.0.1:${gcomm_ports[0]},127.0.0.1:${gcomm_ports[1]},127.0.0.1:${gcomm_ports[2]}"
  mkdir -p "$dir/node$n/data"
  chown -R "$run_user" "$dir/node$n"
  # shellcheck disable=SC2086
  mariadbd --no-defaults --datadir="$dir/node$n/data" --user="$run_user" --socket="$dir/node$n/sock" \
    --port="${sql_ports[$i]}" --bind-address=127.0.0.1 --skip-name-resolve \
    --innodb-flush-log-at-trx-commit=2 --innodb-buffer-pool-size=32M --innodb-log-file-size=16M \
    --log-error="$dir/node$n/error.log" --pid-file="$dir/node$n/pid" \
    --binlog-format=ROW --innodb-autoinc-lock-mode=2 --default-storage-engine=InnoDB \
    --wsrep-on=ON --wsrep-provider="$provider" --wsrep-cluster-name=coffer-test \
    --wsrep-cluster-address="$gcomm" --wsrep-node-name="node$n" \
    --wsrep-node-address="127.0.0.1:${gcomm_ports[$i]}" \
    --wsrep-node-incoming-address="127.0.0.1:${sql_ports[$i]}" \
    --wsrep-sst-method=rsync --wsrep-sst-receive-address="127.0.0.1:${sst_ports[$i]}" \
    --wsrep-provider-options="gmcast.listen_addr=tcp://127.0.0.1:${gcomm_ports[$i]};ist.recv_addr=127.0.0.1:${ist_ports[$i]};gcache.size=16M;$evs" \
    $bootstrap </dev/null >/dev/null 2>&1 &
}

# Waits until node n is synced in a cluster of the given size (bounded: 60 s).
wait_node() {
  local n=$1 size=$2
  for _ in $(seq 1 300); do
    if [ "$(status_of "$n" wsrep_ready)" = ON ] &&
      [ "$(status_of "$n" wsrep_local_state_comment)" = Synced ] &&
      [ "$(status_of "$n" wsrep_cluster_size)" = "$size" ]; then
      return 0
    fi
    sleep 0.2
  done
  echo "galera node $n did not join a cluster of $size; its log:" >&2
  tail -n 40 "$dir/node$n/error.log" >&2 || true
  return 1
}

stop_node() {
  local n=$1 signal=${2:-TERM}
  [ -f "$dir/node$n/pid" ] || return 0
  local pid
  pid=$(cat "$dir/node$n/pid")
  kill -s "$signal" "$pid" 2>/dev/null || true
  for _ in $(seq 1 150); do
    kill -0 "$pid" 2>/dev/null || { rm -f "$dir/node$n/pid"; return 0; }
    sleep 0.2
  done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$dir/node$n/pid"
}

set_ports() {
  sql_ports=("${ports[@]:0:3}")
  gcomm_ports=("${ports[@]:3:3}")
  sst_ports=("${ports[@]:6:3}")
  ist_ports=("${ports[@]:9:3}")
}

case $cmd in
  start)
    password=$3
    shift 3
    ports=("$@")
    if [ ${#ports[@]} -eq 0 ]; then
      for _ in $(seq 1 12); do ports+=("$(free_port)"); done
    fi
    [ ${#ports[@]} -eq 12 ] || { echo "galera_cluster.sh: 12 ports expected" >&2; exit 2; }
    set_ports
    mkdir -p "$dir/node1"
    echo "${ports[*]}" >"$dir/ports"
    chmod 755 "$dir"
    chown "$run_user" "$dir"
    mariadb-install-db --no-defaults --datadir="$dir/node1/data" --user="$run_user" \
      --auth-root-authentication-method=normal >"$dir/install.log" 2>&1
    # Node 1 makes the cluster's first state, with the user, and stops; nodes 2 and 3 start
    # from copies of its datadir, so they join by an incremental transfer of the few membership
    # events since (a full rsync state transfer takes half a minute per node).
    start_node 1 --wsrep-new-cluster
    wait_node 1 1
    client 1 "
      create user 'coffer'@'127.0.0.1' identified by '$password';
      grant all on *.* to 'coffer'@'127.0.0.1';"
    stop_node 1
    rm -f "$dir/node1/data/gvwstate.dat"
    for n in 2 3; do
      mkdir -p "$dir/node$n"
      cp -a "$dir/node1/data" "$dir/node$n/data"
      sed -i 's/^safe_to_bootstrap:.*/safe_to_bootstrap: 0/' "$dir/node$n/data/grastate.dat"
    done
    start_node 1 --wsrep-new-cluster
    wait_node 1 1
    # Together: the one waiting for a donor asks again every second.
    start_node 2
    start_node 3
    for n in 1 2 3; do wait_node "$n" 3; done
    echo "127.0.0.1:${sql_ports[0]},127.0.0.1:${sql_ports[1]},127.0.0.1:${sql_ports[2]}" \
      >"$dir/addresses"
    ;;
  kill)
    stop_node "$3" KILL
    ;;
  restart)
    read -r -a ports <"$dir/ports"
    set_ports
    # A crashed node starts from its own datadir at the position InnoDB recovers (as the
    # packaged service's galera_recovery does), so it catches up by an incremental transfer.
    n=$3
    mariadbd --no-defaults --datadir="$dir/node$n/data" --user="$run_user" \
      --innodb-buffer-pool-size=32M --innodb-log-file-size=16M --skip-networking \
      --socket="$dir/node$n/recover.sock" --log-error="$dir/node$n/recover.log" \
      --binlog-format=ROW --wsrep-on=ON --wsrep-provider="$provider" \
      --wsrep-cluster-address="gcomm://127.0.0.1:${gcomm_ports[$((n - 1))]}" --wsrep-recover \
      </dev/null >/dev/null 2>&1 || true
    position=$(sed -n 's/.*WSREP: Recovered position: *\([^ ]*\).*/\1/p' "$dir/node$n/recover.log" | tail -n 1)
    start_node "$n" ${position:+--wsrep-start-position=$position}
    wait_node "$n" 3
    ;;
  stop)
    for n in 3 2 1; do stop_node "$n"; done
    ;;
  *)
    echo "galera_cluster.sh: unknown command $cmd" >&2
    exit 2
    ;;
esac
