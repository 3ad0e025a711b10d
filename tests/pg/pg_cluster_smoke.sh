#!/bin/bash
# pg_cluster_smoke.sh DIR: the cluster that pg_cluster.sh started in DIR
# answers on its socket, and asks for a password on TCP.
set -euo pipefail
dir=$1
if [[ ! -r $dir/cluster.env ]]; then
  echo "SKIP: no PostgreSQL cluster was started in $dir"
  exit 77
fi
set -a
# shellcheck disable=SC1091
. "$dir/cluster.env"
set +a
psql=$(ls /usr/lib/postgresql/*/bin/psql 2>/dev/null | head -n 1)
[[ $("$psql" -XAtqc 'SELECT 1' -d postgres) = 1 ]]
if PGPASSWORD= "$psql" -XAtqw -h 127.0.0.1 -c 'SELECT 1' -d postgres >/dev/null 2>&1; then
  echo "a TCP login without a password was let in" >&2
  exit 1
fi
echo ok
