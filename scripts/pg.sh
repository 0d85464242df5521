#!/usr/bin/env bash
# Starts or stops a private PostgreSQL 15 cluster for the local server or the tests.
#   pg.sh start DIR PORT [ROLE PASSWORD DATABASE]   creates DIR on first use
#   pg.sh stop DIR
# PostgreSQL refuses to run as root, so as root the cluster belongs to `postgres`.
set -euo pipefail

bindir=$(ls -d /usr/lib/postgresql/15/bin 2>/dev/null || true)
[ -n "$bindir" ] || { echo "pg.sh: PostgreSQL 15 is not installed (run scripts/deps.sh)" >&2; exit 1; }

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    su postgres -s /bin/bash -c "$(printf '%q ' "$@")"
  else
    "$@"
  fi
}

cmd=${1:-}
dir=${2:-}
[ -n "$dir" ] || { echo "usage: pg.sh start|stop DIR [PORT ROLE PASSWORD DATABASE]" >&2; exit 2; }
data="$dir/data"

case "$cmd" in
  start)
    port=${3:?port}
    role=${4:-}
    password=${5:-}
    database=${6:-}
    mkdir -p "$dir"
    if [ "$(id -u)" -eq 0 ]; then chown postgres "$dir"; fi
    if [ ! -f "$data/PG_VERSION" ]; then
      as_owner "$bindir/initdb" -D "$data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 >/dev/null
    fi
    if ! as_owner "$bindir/pg_ctl" -D "$data" status >/dev/null 2>&1; then
      as_owner "$bindir/pg_ctl" -D "$data" -l "$dir/postgres.log" -w -t 60 start \
        -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c max_connections=400 -c fsync=${PG_FSYNC:-on} -c shared_buffers=128MB" >/dev/null
    fi
    if [ -n "$role" ]; then
      psql_cmd=(psql -h 127.0.0.1 -p "$port" -U postgres -d postgres -qtA -v ON_ERROR_STOP=1)
      if [ "$("${psql_cmd[@]}" -c "SELECT 1 FROM pg_roles WHERE rolname='$role'")" != 1 ]; then
        "${psql_cmd[@]}" -c "CREATE ROLE \"$role\" LOGIN PASSWORD '$password'" >/dev/null
      fi
      if [ "$("${psql_cmd[@]}" -c "SELECT 1 FROM pg_database WHERE datname='$database'")" != 1 ]; then
        "${psql_cmd[@]}" -c "CREATE DATABASE \"$database\" OWNER \"$role\"" >/dev/null
      fi
    fi
    ;;
  stop)
    if [ -f "$data/PG_VERSION" ]; then
      as_owner "$bindir/pg_ctl" -D "$data" -m fast -w stop >/dev/null 2>&1 || true
    fi
    ;;
  *)
    echo "usage: pg.sh start|stop DIR [PORT ROLE PASSWORD DATABASE]" >&2
    exit 2
    ;;
esac
