#!/usr/bin/env bash
# Runs Ravenly on this machine: installs what is missing, builds, starts a local
# PostgreSQL on 127.0.0.1:55432 (data under .local/) and serves on :8080.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/deps.sh
scripts/build.sh --target ravenly

# The default DATABASE_URL names this cluster: role, password and database "ravenly".
scripts/pg.sh start "$root/.local/pg" 55432 ravenly ravenly ravenly

if [ -z "${BOOTSTRAP_TOKEN:-}" ]; then
  BOOTSTRAP_TOKEN=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
  export BOOTSTRAP_TOKEN
  echo "BOOTSTRAP_TOKEN=$BOOTSTRAP_TOKEN  (use it once for the first set-up)" >&2
fi
export WEB_DIR=${WEB_DIR:-$root/web/dist}
exec "$root/build/ravenly"
