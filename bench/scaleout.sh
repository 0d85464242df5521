#!/usr/bin/env bash
# Benchmark of the scale-out layout against one process, in one run: accepted
# events per second (wrk posting generic events) and page latency p50/p99
# (an event posted, until its delivery is on a device's WebSocket), first
# against one `api` process directly, then through nginx in front of two
# `api` processes (the device held by one, the events posted to the other),
# with one `worker` beside them on the same database. Everything listens on
# loopback and ends by its process id; run it on a quiet machine.
#   bench/scaleout.sh [SERVER_BINARY=build/ravenly] [SECONDS=10] [CONNECTIONS=16] [PAGES=200]
# RAVENLY_TEST_DATABASE_URL names a PostgreSQL superuser URL.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
binary=$(realpath "${1:-$root/build/ravenly}")
command -v wrk >/dev/null || { echo "wrk missing (scripts/deps.sh installs it)" >&2; exit 1; }
: "${RAVENLY_TEST_DATABASE_URL:?set RAVENLY_TEST_DATABASE_URL to a PostgreSQL superuser URL}"

exec python3 - "$root" "$binary" "${2:-10}" "${3:-16}" "${4:-200}" <<'PY'
import json, os, re, signal, statistics, subprocess, sys, tempfile, time, urllib.parse

root, binary = sys.argv[1], sys.argv[2]
seconds, connections, pages = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
sys.path.insert(0, os.path.join(root, "tests", "scaleout"))
import scaleout_test as lab  # the test's process, nginx and WebSocket helpers

admin_url = os.environ["RAVENLY_TEST_DATABASE_URL"]
work = tempfile.mkdtemp(prefix="ravenly-scaleout-bench.")
procs = {}
databases = []


def database():
    name = "ravenly_bench_" + os.urandom(6).hex()
    subprocess.run(["psql", admin_url, "-qtA", "-c", f'CREATE DATABASE "{name}"'], check=True,
                   stdout=subprocess.DEVNULL)
    databases.append(name)
    p = urllib.parse.urlsplit(admin_url)
    return urllib.parse.urlunsplit((p.scheme, p.netloc, "/" + name, p.query, ""))


def start(name, component, db_url, public):
    port = lab.free_port()
    env = {"PATH": os.environ["PATH"], "DATABASE_URL": db_url, "PUBLIC_URL": public,
           "BOOTSTRAP_TOKEN": "bench-bootstrap", "WEB_DIR": os.path.join(root, "web/dist"),
           "RAVENLY_COMPONENT": component, "LISTEN_ADDR": f"127.0.0.1:{port}",
           "RAVENLY_TRUSTED_PROXIES": "127.0.0.1"}
    proc = lab.start(name, binary, env, work, procs)
    if not lab.wait_ready(port, proc, "/healthz" if component == "worker" else "/readyz"):
        raise SystemExit(f"{name} did not start")
    return port


def nginx(api_a, api_b):
    port = lab.free_port()
    ngx = os.path.join(work, "nginx")
    os.makedirs(ngx, exist_ok=True)
    with open(os.path.join(ngx, "nginx.conf"), "w") as f:
        f.write(f"""worker_processes auto;
daemon off;
pid {ngx}/nginx.pid;
error_log {ngx}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {ngx}/body; proxy_temp_path {ngx}/proxy; fastcgi_temp_path {ngx}/fastcgi;
  uwsgi_temp_path {ngx}/uwsgi; scgi_temp_path {ngx}/scgi;
  upstream channel {{ server 127.0.0.1:{api_a}; keepalive 64; }}
  upstream api {{ server 127.0.0.1:{api_b}; server 127.0.0.1:{api_a}; keepalive 64; }}
  map $http_upgrade $connection_upgrade {{ default upgrade; '' ''; }}
  server {{
    listen 127.0.0.1:{port};
    proxy_http_version 1.1;
    proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
    location = /v1/ws {{ proxy_pass http://channel; proxy_set_header Upgrade $http_upgrade;
                        proxy_set_header Connection $connection_upgrade; proxy_read_timeout 3600s; }}
    location / {{ proxy_pass http://api; proxy_set_header Connection ""; }}
  }}
}}
""")
    proc = subprocess.Popen(["nginx", "-c", os.path.join(ngx, "nginx.conf"), "-p", ngx])
    procs["nginx"] = (proc, None)
    if not lab.wait_ready(port, proc):
        raise SystemExit("nginx did not start")
    return port


def measure(label, port, ws_port):
    status, session, _ = lab.request(port, "POST", "/v1/setup", {
        "token": "bench-bootstrap", "workspace": "Bench", "name": "Admin",
        "email": "admin@example.com", "password": "correct horse battery"})
    admin = session["token"]
    _, pairing, _ = lab.request(port, "POST", "/v1/pairing", {}, admin)
    _, device, _ = lab.request(port, "POST", "/v1/devices/pair",
                               {"code": pairing["code"], "name": "Bench phone", "mode": "websocket"})
    _, source, _ = lab.request(port, "POST", "/v1/sources", {"name": "Bench", "kind": "generic"}, admin)
    token = source["token"]

    ws = lab.WebSocket(ws_port, "/v1/ws", device["token"])
    latencies = []
    for i in range(pages):
        sent = time.monotonic()
        lab.request(port, "POST", "/v1/events", {"title": f"Page {i}", "severity": "critical",
                                                  "fingerprint": f"page-{i}"}, token)
        ws.receive_text(timeout=10)
        latencies.append((time.monotonic() - sent) * 1000)
        # Acknowledge nothing: every page is a new alert, and its delivery is
        # the next message on the socket.
    ws.close()
    latencies.sort()

    lua = os.path.join(work, "post.lua")
    with open(lua, "w") as f:
        f.write('wrk.method = "POST"\nwrk.headers["Content-Type"] = "application/json"\n'
                f'wrk.headers["Authorization"] = "Bearer {token}"\n'
                'counter = 0\nrequest = function()\n  counter = counter + 1\n'
                '  return wrk.format(nil, "/v1/events", nil, string.format('
                '\'{"title":"Load","severity":"warning","fingerprint":"load-%d"}\', counter % 500))\nend\n'
                'done = function(summary, latency, requests)\n'
                '  io.write(string.format("non2xx %d\\n", summary.errors.status))\nend\n')
    out = subprocess.run(["wrk", "-t", "2", "-c", str(connections), "-d", f"{seconds}s", "-s", lua,
                          f"http://127.0.0.1:{port}/v1/events"], capture_output=True, text=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    refused = int(re.search(r"non2xx (\d+)", out).group(1))
    p = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))]
    print(f"{label:<36} {rate:>10.0f} {refused:>8d} {p(0.5):>9.1f} {p(0.99):>9.1f}", flush=True)


try:
    print(f"{'layout':<36} {'events/s':>10} {'non-2xx':>8} {'p50 ms':>9} {'p99 ms':>9}")
    db = database()
    direct = start("direct_worker", "worker", db, "http://127.0.0.1")
    one = start("direct_api", "api", db, "http://127.0.0.1")
    measure("one api process, direct", one, one)
    for name in ("direct_worker", "direct_api"):
        procs[name][0].send_signal(signal.SIGTERM)
        procs[name][0].wait(20)
    db = database()
    start("worker", "worker", db, "http://127.0.0.1")
    a = start("api_a", "api", db, "http://127.0.0.1")
    b = start("api_b", "api", db, "http://127.0.0.1")
    front = nginx(a, b)
    measure("two api processes behind nginx", front, front)
finally:
    for name, (proc, _) in procs.items():
        if proc.poll() is None:
            proc.send_signal(signal.SIGQUIT if name == "nginx" else signal.SIGTERM)
            proc.wait(20)
    for name in databases:
        subprocess.run(["psql", admin_url, "-qtA", "-c", f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)'],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    import shutil
    shutil.rmtree(work, ignore_errors=True)
PY
