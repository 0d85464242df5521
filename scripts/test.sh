#!/usr/bin/env bash
# Runs the whole test suite: installs what is missing, builds, starts a
# throwaway PostgreSQL on a free port, runs ctest and stops it again.
#   RAVENLY_SANITIZE=address,undefined scripts/test.sh
#     builds with the sanitizers into build-asan/ and runs the C++ suite there
#     (the browser, multi-site and package suites run in the normal build only);
#     any sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/deps.sh
scripts/build.sh

dir=build
ctest_args=()
if [ -n "${RAVENLY_SANITIZE:-}" ]; then
  dir=build-asan
  ctest_args+=(-LE slow)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
fi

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
cd "$dir"
ctest --output-on-failure --timeout 300 -j "${TEST_JOBS:-2}" "${ctest_args[@]}" "$@"
