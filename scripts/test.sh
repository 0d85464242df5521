#!/usr/bin/env bash
# Runs the whole test suite: installs what is missing, builds, starts a
# throwaway PostgreSQL on a free port, runs ctest and stops it again.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/deps.sh
scripts/build.sh

pgdir=$(mktemp -d /tmp/ravenly-test-pg.XXXXXX)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null \
       || shuf -i 20000-60000 -n 1)
cleanup() {
  "$root/scripts/pg.sh" stop "$pgdir" || true
  rm -rf "$pgdir"
}
trap cleanup EXIT
# Durability of a throwaway cluster is worth nothing; speed is.
PG_FSYNC=off scripts/pg.sh start "$pgdir" "$port"

export RAVENLY_TEST_DATABASE_URL="postgres://postgres@127.0.0.1:$port/postgres?sslmode=disable"
cd build
ctest --output-on-failure --timeout 300 -j "${TEST_JOBS:-2}" "$@"
