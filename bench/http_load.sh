#!/usr/bin/env bash
# Load benchmark of the HTTP frame: GET /healthz and GET /v1/status with
# keep-alive (wrk, loopback only, bounded in time), then 1,000 idle keep-alive
# connections. Starts its own PostgreSQL and server; run by hand.
#   bench/http_load.sh [SECONDS] [CONNECTIONS]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-10}
connections=${2:-64}

scripts/deps.sh
scripts/build.sh --target ravenly idle_connections

pgdir=$(mktemp -d /tmp/ravenly-bench-pg.XXXXXX)
pgport=55470
port=58080
cleanup() {
  [ -n "${server:-}" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
  scripts/pg.sh stop "$pgdir" || true
  rm -rf "$pgdir"
}
trap cleanup EXIT
PG_FSYNC=off scripts/pg.sh start "$pgdir" "$pgport" ravenly ravenly ravenly

DATABASE_URL="postgres://ravenly:ravenly@127.0.0.1:$pgport/ravenly?sslmode=disable" \
LISTEN_ADDR="127.0.0.1:$port" WEB_DIR="$root/web/dist" "$root/build/ravenly" >/tmp/ravenly-bench.log &
server=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/healthz" >/dev/null && break; sleep 0.1; done

echo "server threads at rest: $(awk '/^Threads/ {print $2}' /proc/$server/status)"
for path in /healthz /v1/status; do
  echo "== GET $path: $connections keep-alive connections, 2 wrk threads, ${seconds}s"
  wrk -t2 -c"$connections" -d"${seconds}s" --latency "http://127.0.0.1:$port$path" |
    grep -E 'Requests/sec|Latency  |99%|Non-2xx|Socket errors'
done
echo "server threads after load: $(awk '/^Threads/ {print $2}' /proc/$server/status)"
echo "== idle keep-alive connections"
ulimit -n 65536 2>/dev/null || true
build/bench/idle_connections "$port" 1000 "$server"
