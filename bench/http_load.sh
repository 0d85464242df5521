#!/usr/bin/env bash
# Load benchmark of the HTTP frame against nginx on the same machine, in one
# run: nginx serving a small static file, then ravenly's GET /healthz, a
# static file of the console and GET /v1/status, each with keep-alive (wrk,
# loopback only, bounded in time); then 1,000 idle keep-alive connections.
# Starts its own PostgreSQL, nginx and server on free loopback ports and ends
# each by its process id. Run by hand:
#   bench/http_load.sh [SECONDS] [CONNECTIONS]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-10}
connections=${2:-64}

scripts/deps.sh
scripts/build.sh --target ravenly idle_connections

freeport() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

work=$(mktemp -d /tmp/ravenly-bench.XXXXXX)
chmod 755 "$work"  # the cluster runs as postgres when we are root
pgdir="$work/pg"
pgport=$(freeport)
port=$(freeport)
nginxport=$(freeport)
cleanup() {
  [ -n "${server:-}" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
  [ -n "${nginx:-}" ] && kill "$nginx" 2>/dev/null && wait "$nginx" 2>/dev/null || true
  scripts/pg.sh stop "$pgdir" || true
  rm -rf "$work"
}
trap cleanup EXIT
PG_FSYNC=off scripts/pg.sh start "$pgdir" "$pgport" ravenly ravenly ravenly

# nginx with a throwaway configuration: one small static file, as many
# workers as cores, keep-alive that outlasts the run.
mkdir -p "$work/nginx/html"
cp "$root/web/dist/index.html" "$work/nginx/html/index.html"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginxport;
    root $work/nginx/html;
  }
}
EOF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx=$!
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$nginxport/index.html" >/dev/null && break
  sleep 0.1
done

# Starts a server binary on its own fresh database and waits until it answers.
start_server() {  # binary database
  psql -q -h 127.0.0.1 -p "$pgport" -U postgres -d postgres \
    -c "CREATE DATABASE $2 OWNER ravenly" >/dev/null 2>&1 || true
  DATABASE_URL="postgres://ravenly:ravenly@127.0.0.1:$pgport/$2?sslmode=disable" \
  LISTEN_ADDR="127.0.0.1:$port" WEB_DIR="$root/web/dist" "$1" >>"$work/ravenly.log" 2>&1 &
  server=$!
  for _ in $(seq 100); do
    curl -sf "http://127.0.0.1:$port/healthz" >/dev/null && break
    sleep 0.1
  done
}
stop_server() {
  kill "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
  server=
}

run() {  # name url -> "requests/s p99"
  local out rps p99
  out=$(wrk -t2 -c"$connections" -d"${seconds}s" --latency "$2")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  local errors
  errors=$(grep -E 'Non-2xx|Socket errors' <<<"$out" | tr -s ' ' | tr '\n' ' ' || true)
  printf '%-28s %12s req/s   p99 %-9s %s\n' "$1" "$rps" "$p99" "$errors"
  echo "$rps" >"$work/rps-$3"
}

# Earlier builds to measure beside this one in the same run, e.g.
#   RAVENLY_COMPARE="before=/tmp/old/build/ravenly" bench/http_load.sh
# Each gets /healthz, the console file and /v1/status on a fresh database.
echo "== $connections keep-alive connections, 2 wrk threads, ${seconds}s each"
run "nginx static file" "http://127.0.0.1:$nginxport/index.html" nginx
n=0
for entry in ${RAVENLY_COMPARE:-}; do
  n=$((n + 1))
  label=${entry%%=*}
  start_server "${entry#*=}" "ravenly_compare_$n"
  run "$label GET /healthz" "http://127.0.0.1:$port/healthz" "healthz-$n"
  run "$label console file" "http://127.0.0.1:$port/" "static-$n"
  run "$label GET /v1/status" "http://127.0.0.1:$port/v1/status" "status-$n"
  awk -v n="$(cat "$work/rps-nginx")" -v h="$(cat "$work/rps-healthz-$n")" \
    -v s="$(cat "$work/rps-static-$n")" -v st="$(cat "$work/rps-status-$n")" -v l="$label" 'BEGIN {
    printf "%s ratios to nginx: /healthz %.2f, console file %.2f, /v1/status %.2f\n", l, h/n, s/n, st/n }'
  stop_server
done
start_server "$root/build/ravenly" ravenly
echo "server threads at rest: $(awk '/^Threads/ {print $2}' /proc/$server/status)"
run "ravenly GET /healthz" "http://127.0.0.1:$port/healthz" healthz
run "ravenly console file" "http://127.0.0.1:$port/" static
run "ravenly GET /v1/status" "http://127.0.0.1:$port/v1/status" status
awk -v n="$(cat "$work/rps-nginx")" -v h="$(cat "$work/rps-healthz")" \
  -v s="$(cat "$work/rps-static")" -v st="$(cat "$work/rps-status")" 'BEGIN {
  printf "ratios to nginx: /healthz %.2f, console file %.2f, /v1/status %.2f\n", h/n, s/n, st/n }'
echo "server threads after load: $(awk '/^Threads/ {print $2}' /proc/$server/status)"
echo "== idle keep-alive connections"
ulimit -n 65536 2>/dev/null || true
build/bench/idle_connections "$port" 1000 "$server"
