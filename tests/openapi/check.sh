#!/usr/bin/env bash
# Checks the OpenAPI description with real tools: the Redocly linter, then the
# answers of a real server (fresh database on the PostgreSQL named by
# RAVENLY_TEST_DATABASE_URL) validated against the document's schemas.
#   check.sh SERVER_BINARY
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
binary=${1:?usage: check.sh SERVER_BINARY}
: "${RAVENLY_TEST_DATABASE_URL:?set RAVENLY_TEST_DATABASE_URL to a PostgreSQL superuser URL}"

if [ ! -x "$here/node_modules/.bin/redocly" ] || [ ! -d "$here/node_modules/ajv-formats" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
fi
# The linter's own notices (update hints, telemetry) are not wanted in CI.
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
"$here/node_modules/.bin/redocly" lint --config "$root/api/redocly.yaml" --format=stylish \
  "$root/api/openapi.json"

admin_url=$RAVENLY_TEST_DATABASE_URL
dbname="ravenly_openapi_$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
db_url=$("$root/tests/support/database_url.py" "$admin_url" "$dbname")
workdir=$(mktemp -d /tmp/ravenly-openapi.XXXXXX)
server_pid=""
cleanup() {
  status=$?
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  psql "$admin_url" -qtA -c "DROP DATABASE IF EXISTS \"$dbname\" WITH (FORCE)" >/dev/null 2>&1 || true
  if [ $status -ne 0 ] && [ -f "$workdir/server.log" ]; then tail -n 20 "$workdir/server.log" >&2; fi
  rm -rf "$workdir"
  exit $status
}
trap cleanup EXIT INT TERM
psql "$admin_url" -qtA -v ON_ERROR_STOP=1 -c "CREATE DATABASE \"$dbname\"" >/dev/null

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$port"
bootstrap="openapi-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
env -i PATH="$PATH" DATABASE_URL="$db_url" LISTEN_ADDR="127.0.0.1:$port" PUBLIC_URL="$base" \
  WEB_DIR="$root/web/dist" BOOTSTRAP_TOKEN="$bootstrap" "$binary" >"$workdir/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 150); do
  kill -0 "$server_pid" 2>/dev/null || break
  curl -fsS "$base/readyz" >/dev/null 2>&1 && break
  sleep 0.2
done
node "$here/answers.mjs" "$base" "$bootstrap" "$root/api/openapi.json"
