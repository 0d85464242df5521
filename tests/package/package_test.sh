#!/usr/bin/env bash
# Builds the Debian package from BUILD_DIR, lints it, installs it into this
# machine with dpkg, runs what the units would run against a throwaway
# database with the installed environment file, checks that an upgrade keeps
# the operator's edits, and removes and purges it again. Needs root; it
# always removes what it installed (and a leftover of an earlier run first).
#   package_test.sh BUILD_DIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:?usage: package_test.sh BUILD_DIR}
: "${RAVENLY_TEST_DATABASE_URL:?set RAVENLY_TEST_DATABASE_URL to a PostgreSQL superuser URL}"
if [ "$(id -u)" -ne 0 ]; then
  echo "package test: needs root (dpkg -i); skipped"
  exit 77
fi

env_file=/etc/ravenly/ravenly.env
units=/lib/systemd/system
failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok $what"; else echo "not ok $what"; failures=$((failures + 1)); fi
}

admin_url=$RAVENLY_TEST_DATABASE_URL
dbname="ravenly_package_$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
db_url=$("$root/tests/support/database_url.py" "$admin_url" "$dbname")
workdir=$(mktemp -d /tmp/ravenly-package.XXXXXX)
pids=()
cleanup() {
  status=$?
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  dpkg -P ravenly >/dev/null 2>&1 || true
  if [ -z "$had_user" ] && getent passwd ravenly >/dev/null; then
    deluser --system --quiet ravenly >/dev/null 2>&1 || true
    delgroup --system --quiet ravenly >/dev/null 2>&1 || true
  fi
  psql "$admin_url" -qtA -c "DROP DATABASE IF EXISTS \"$dbname\" WITH (FORCE)" >/dev/null 2>&1 || true
  rm -rf "$workdir"
  exit $status
}
had_user=""
dpkg -P ravenly >/dev/null 2>&1 || true
getent passwd ravenly >/dev/null && had_user=1
trap cleanup EXIT INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

deb=$("$root/scripts/package.sh" "$build" | tail -n 1)
echo "package: $deb"
check "lintian reports no errors" lintian --fail-on error "$deb"

dpkg -i "$deb" >/dev/null
check "system user ravenly" getent passwd ravenly
check "binary installed" test -x /usr/bin/ravenly
check "console installed" test -f /usr/share/ravenly/web/index.html
check "nginx sample installed" test -f /usr/share/doc/ravenly/nginx-ravenly.conf
check "env file is readable by root and the ravenly group only" \
  test "$(stat -c '%U:%G %a' "$env_file")" = "root:ravenly 640"
check "env file is a conffile" grep -qx "$env_file" /var/lib/dpkg/info/ravenly.conffiles
check "units pass systemd-analyze verify" \
  systemd-analyze verify "$units/ravenly.service" "$units/ravenly-worker.service" \
  "$units/ravenly-api@.service"

# What a unit runs: its ExecStart with its Environment= lines, the installed
# environment file (which wins, as with systemd's EnvironmentFile=), as the
# unit's user.
run_unit() {  # run_unit UNIT INSTANCE LOG
  local unit=$1 instance=$2 log=$3
  local exec envs=()
  exec=$(sed -n 's/^ExecStart=//p' "$units/$unit" | sed "s/%i/$instance/g")
  mapfile -t envs < <(sed -n 's/^Environment=//p' "$units/$unit")
  local file_envs=()
  mapfile -t file_envs < <(grep -v '^[[:space:]]*#' "$env_file" | grep '=' || true)
  # shellcheck disable=SC2086
  setpriv --reuid ravenly --regid ravenly --init-groups \
    env -i PATH=/usr/bin:/bin "${envs[@]}" "${file_envs[@]}" $exec >"$log" 2>&1 &
  pids+=($!)
}
wait_ready() {  # wait_ready URL PID
  for _ in $(seq 1 150); do
    kill -0 "$2" 2>/dev/null || return 1
    curl -fsS "$1/readyz" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

psql "$admin_url" -qtA -v ON_ERROR_STOP=1 -c "CREATE DATABASE \"$dbname\"" >/dev/null
port=$(free_port)
# The operator's edits.
cat >>"$env_file" <<EOF2
DATABASE_URL=$db_url
LISTEN_ADDR=127.0.0.1:$port
PUBLIC_URL=http://127.0.0.1:$port
BOOTSTRAP_TOKEN=package-test-token
EOF2
edited=$(sha256sum "$env_file" | cut -d' ' -f1)

run_unit ravenly.service "" "$workdir/all.log"
check "ravenly.service command serves" wait_ready "http://127.0.0.1:$port" "${pids[-1]}"
check "it runs as component all" \
  sh -c "curl -fsS http://127.0.0.1:$port/healthz | grep -q '\"component\":\"all\"'"
check "it serves the packaged console" \
  sh -c "curl -fsS http://127.0.0.1:$port/ | grep -qi '<html'"
check "set-up with the installed token" \
  sh -c "curl -fsS -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
    -d '{\"token\":\"package-test-token\",\"workspace\":\"Ops\",\"name\":\"Admin\",\"email\":\"admin@example.com\",\"password\":\"correct horse battery\"}' \
    http://127.0.0.1:$port/v1/setup | grep -qx 201"

api_port=$(free_port)
run_unit "ravenly-api@.service" "$api_port" "$workdir/api.log"
check "ravenly-api@$api_port command serves on its own port" \
  wait_ready "http://127.0.0.1:$api_port" "${pids[-1]}"
check "it runs as component api" \
  sh -c "curl -fsS http://127.0.0.1:$api_port/healthz | grep -q '\"component\":\"api\"'"

# A database that cannot be reached: the process exits 1 and its last log
# line says why, so systemd's Restart=on-failure applies with its back-off.
closed=$(free_port)
sed -i "s|^DATABASE_URL=.*|DATABASE_URL=postgres://ravenly@127.0.0.1:$closed/ravenly?sslmode=disable|" "$env_file"
run_unit ravenly-worker.service "" "$workdir/down.log"
down_pid=${pids[-1]}
down_status=0
wait "$down_pid" || down_status=$?
check "unreachable database: exit status 1" test "$down_status" -eq 1
check "unreachable database: last line says why" \
  sh -c "tail -n 1 '$workdir/down.log' | grep -qi 'database\|connect'"
check "units restart on failure with back-off" \
  sh -c "grep -q '^Restart=on-failure' $units/ravenly.service && grep -q '^RestartSec=' $units/ravenly.service && grep -q '^StartLimitBurst=' $units/ravenly.service"
sed -i "s|^DATABASE_URL=.*|DATABASE_URL=$db_url|" "$env_file"

for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
pids=()

# Upgrade (the same package again): the operator's file stays as edited.
dpkg -i "$deb" >/dev/null
check "upgrade keeps the edited env file" test "$(sha256sum "$env_file" | cut -d' ' -f1)" = "$edited"

dpkg -r ravenly >/dev/null
check "remove takes the binary" test ! -e /usr/bin/ravenly
check "remove keeps the env file" test -f "$env_file"
dpkg -P ravenly >/dev/null
check "purge takes the env file" test ! -e "$env_file"

echo "package test: $failures failed"
[ "$failures" -eq 0 ]
