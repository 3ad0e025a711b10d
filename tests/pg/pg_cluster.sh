#!/bin/bash
# A throwaway PostgreSQL cluster for the tests of the companion.
#
#   pg_cluster.sh start DIR   make a fresh cluster in DIR/data, start it on a
#                             free port with its socket in DIR, print
#                             PGHOST=DIR, PGPORT=N and PGUSER=postgres, one a
#                             line, and keep the same lines in DIR/cluster.env
#   pg_cluster.sh stop DIR    stop the postmaster of DIR by its PID
#
# No service manager is assumed: the postmaster runs as a child of pg_ctl and
# is stopped by the PID in its own pid file.  initdb refuses to run as root,
# so under root the cluster belongs to the `postgres` account (runuser) and
# DIR is handed to it; under any other account it belongs to that account.
# Local socket connections are trusted (only DIR's owner and root can reach
# the socket); TCP on 127.0.0.1 asks for a password, so that the tests of
# password handling have a server that really checks one.
#
# Where PostgreSQL is not installed, start prints "SKIP: reason", writes no
# cluster.env and exits 0, so the tests that need the cluster skip.
set -euo pipefail

die() { echo "pg_cluster: $*" >&2; exit 1; }

[[ $# -eq 2 ]] || die "usage: $0 start|stop DIR"
action=$1
dir=$2
[[ $dir = /* ]] || dir=$PWD/$dir

pgBin() {
  local b
  for b in "${FERRO_PG_BIN:-}" /usr/lib/postgresql/*/bin; do
    [[ -n $b && -x $b/initdb && -x $b/pg_ctl ]] && { echo "$b"; return 0; }
  done
  return 1
}

# Runs a command as the cluster's owner.
asOwner() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

postmasterPID() {
  local pidFile=$dir/data/postmaster.pid
  [[ -r $pidFile ]] || return 1
  local pid
  pid=$(head -n 1 "$pidFile")
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  kill -0 "$pid" 2>/dev/null || return 1
  echo "$pid"
}

stopCluster() {
  local pid
  pid=$(postmasterPID) || return 0
  # SIGINT is PostgreSQL's fast shutdown: sessions are ended, data is kept.
  kill -INT "$pid" 2>/dev/null || true
  local i
  for ((i = 0; i < 300; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  # An immediate shutdown after 30 s; then the process is gone for sure.
  kill -QUIT "$pid" 2>/dev/null || true
  sleep 1
  kill -KILL "$pid" 2>/dev/null || true
}

# A port that nothing listens on now; pg_ctl may still lose a race to
# another program, so start retries with the next candidate.
freePort() {
  local port
  while :; do
    port=$((20000 + RANDOM % 30000))
    if ! ss -Htln "sport = :$port" 2>/dev/null | grep -q .; then
      echo "$port"
      return
    fi
  done
}

startCluster() {
  local bin
  if ! bin=$(pgBin); then
    echo "SKIP: PostgreSQL server binaries not found (install postgresql)"
    rm -f "$dir/cluster.env"
    return 0
  fi
  if [[ $(id -u) -eq 0 ]] && ! getent passwd postgres >/dev/null; then
    echo "SKIP: running as root and no postgres account to own the cluster"
    rm -f "$dir/cluster.env"
    return 0
  fi
  stopCluster
  rm -rf "$dir"
  mkdir -p "$dir"
  if [[ $(id -u) -eq 0 ]]; then
    chown postgres: "$dir"
    runuser -u postgres -- test -w "$dir" ||
      die "the postgres account cannot write $dir (a parent directory is closed to it)"
  fi
  chmod 0700 "$dir"
  asOwner "$bin/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 \
    --no-instructions >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; die "initdb failed"; }
  {
    echo "local all all trust"
    echo "host all all 127.0.0.1/32 scram-sha-256"
  } | asOwner tee "$dir/data/pg_hba.conf" >/dev/null
  local attempt port
  for ((attempt = 0; attempt < 10; attempt++)); do
    port=$(freePort)
    if asOwner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=100" \
      start >/dev/null 2>&1; then
      {
        echo "PGHOST=$dir"
        echo "PGPORT=$port"
        echo "PGUSER=postgres"
      } >"$dir/cluster.env"
      chmod 0644 "$dir/cluster.env"
      cat "$dir/cluster.env"
      return 0
    fi
    # A port taken between the check and the bind: stop whatever half
    # started and try another one.
    stopCluster
  done
  tail -n 20 "$dir/server.log" >&2 || true
  die "the server did not start"
}

case $action in
  start) startCluster ;;
  stop) stopCluster ;;
  *) die "unknown action $action (start or stop)" ;;
esac
