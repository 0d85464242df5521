#!/usr/bin/env bash
# End-to-end tests of the web console: a fresh database on the PostgreSQL named
# by RAVENLY_TEST_DATABASE_URL, the real server on a free loopback port, and
# headless Chromium driven by puppeteer-core. Exits non-zero when a test fails.
#   RAVENLY_TEST_DATABASE_URL  superuser URL, e.g. postgres://postgres@127.0.0.1:5432/postgres?sslmode=disable
#   RAVENLY_BINARY             server binary (default build/ravenly)
#   RAVENLY_SCREENSHOT_DIR     where page screenshots go (default build/console-screenshots)
#   CHROMIUM                   browser binary (default /usr/bin/chromium)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

: "${RAVENLY_TEST_DATABASE_URL:?set RAVENLY_TEST_DATABASE_URL to a PostgreSQL superuser URL}"
binary=${RAVENLY_BINARY:-$root/build/ravenly}
case "$binary" in /*) ;; *) binary="$root/$binary" ;; esac
[ -x "$binary" ] || { echo "console tests: server binary $binary not found (set RAVENLY_BINARY)" >&2; exit 1; }
chromium=${CHROMIUM:-/usr/bin/chromium}
[ -x "$chromium" ] || { echo "console tests: $chromium not found (scripts/deps.sh installs chromium)" >&2; exit 1; }
shots=${RAVENLY_SCREENSHOT_DIR:-$root/build/console-screenshots}
mkdir -p "$shots"

export PUPPETEER_SKIP_DOWNLOAD=1
if [ ! -d "$here/node_modules/puppeteer-core" ] || [ ! -d "$here/node_modules/axe-core" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
fi

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null \
    || shuf -i 20000-60000 -n 1
}

# A database of our own on the given cluster: same URL, another database name.
dbname="ravenly_console_$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
admin_url=$RAVENLY_TEST_DATABASE_URL
db_url=$("$root/tests/support/database_url.py" "$admin_url" "$dbname")

workdir=$(mktemp -d /tmp/ravenly-console.XXXXXX)
server_pid=""
cleanup() {
  status=$?
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  psql "$admin_url" -qtA -v ON_ERROR_STOP=1 -c "DROP DATABASE IF EXISTS \"$dbname\" WITH (FORCE)" >/dev/null 2>&1 || true
  if [ $status -ne 0 ] && [ -f "$workdir/server.log" ]; then
    echo "---- last server log lines ----" >&2
    tail -n 40 "$workdir/server.log" >&2 || true
  fi
  rm -rf "$workdir"
  exit $status
}
trap cleanup EXIT INT TERM

psql "$admin_url" -qtA -v ON_ERROR_STOP=1 -c "CREATE DATABASE \"$dbname\"" >/dev/null

port=$(free_port)
base="http://127.0.0.1:$port"
bootstrap="console-bootstrap-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"

env DATABASE_URL="$db_url" LISTEN_ADDR="127.0.0.1:$port" PUBLIC_URL="$base" WEB_DIR="$root/web/dist" \
  BOOTSTRAP_TOKEN="$bootstrap" RAVENLY_COMPONENT=all \
  "$binary" >"$workdir/server.log" 2>&1 &
server_pid=$!

ready=""
for _ in $(seq 1 150); do
  if ! kill -0 "$server_pid" 2>/dev/null; then break; fi
  if curl -fsS "$base/readyz" >/dev/null 2>&1; then ready=1; break; fi
  sleep 0.2
done
if [ -z "$ready" ]; then
  echo "console tests: the server did not become ready on $base" >&2
  exit 1
fi

cd "$here"
RAVENLY_BASE_URL="$base" RAVENLY_BOOTSTRAP_TOKEN="$bootstrap" RAVENLY_SCREENSHOT_DIR="$shots" CHROMIUM="$chromium" \
  node --test --test-concurrency=1 --test-reporter=spec "$here"/*.test.js
