#!/usr/bin/env python3
"""Scale-out behind a real proxy: nginx on loopback in front of two `api`
processes and one `worker`, all on one fresh database.

- A device connected through nginx to api A is paged for an event posted
  through nginx to api B.
- Stopping api B while events are being posted loses no accepted event and
  counts none twice (nginx must not resend a POST), and later requests are
  served by A; in rounds that stop it at different moments.
- Only the worker runs the background loop.

Usage: scaleout_test.py SERVER_BINARY (RAVENLY_TEST_DATABASE_URL set).
"""
import base64
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

failures = 0


def check(what, ok, detail=""):
    global failures
    print(("ok " if ok else "not ok ") + what + (f" ({detail})" if detail else ""), flush=True)
    if not ok:
        failures += 1


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, method, path, body=None, token=None, timeout=10):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    headers = {}
    if body is not None:
        headers["Content-Type"] = "application/json"
    if token:
        headers["Authorization"] = "Bearer " + token
    try:
        conn.request(method, path, None if body is None else json.dumps(body), headers)
        res = conn.getresponse()
        data = res.read()
        try:
            parsed = json.loads(data) if data else None
        except ValueError:
            parsed = None
        return res.status, parsed, data
    finally:
        conn.close()


def wait_ready(port, proc, path="/readyz"):
    for _ in range(300):
        if proc.poll() is not None:
            return False
        try:
            if request(port, "GET", path, timeout=1)[0] == 200:
                return True
        except OSError:
            pass
        time.sleep(0.1)
    return False


class WebSocket:
    """Just enough of a WebSocket client: the upgrade, text frames, pings."""

    def __init__(self, port, path, token):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(
            (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
             f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
             f"Authorization: Bearer {token}\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise OSError("connection closed during the upgrade")
            head += chunk
        self.status = int(head.split(b" ", 2)[1])

    def _read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise OSError("connection closed")
            data += chunk
        return data

    def _send(self, opcode, payload):
        mask = os.urandom(4)
        header = bytes([0x80 | opcode, 0x80 | len(payload)]) + mask
        self.sock.sendall(header + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def receive_text(self, timeout):
        self.sock.settimeout(timeout)
        while True:
            b0, b1 = self._read(2)
            length = b1 & 0x7F
            if length == 126:
                length = int.from_bytes(self._read(2), "big")
            elif length == 127:
                length = int.from_bytes(self._read(8), "big")
            payload = self._read(length)
            opcode = b0 & 0x0F
            if opcode == 0x9:
                self._send(0xA, payload)
            elif opcode == 0x8:
                raise OSError("closed by the server")
            elif opcode == 0x1:
                return payload.decode()

    def close(self):
        self.sock.close()


def metric(port, name):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    conn.request("GET", "/metrics")
    text = conn.getresponse().read().decode()
    conn.close()
    for line in text.splitlines():
        if line.startswith(name + " ") or line.startswith(name + "{"):
            return float(line.rsplit(" ", 1)[1])
    return None


def main():
    binary = os.path.abspath(sys.argv[1])
    admin_url = os.environ["RAVENLY_TEST_DATABASE_URL"]
    if not shutil.which("nginx"):
        print("scale-out test: nginx not installed (scripts/deps.sh installs nginx-light)")
        return 1
    dbname = "ravenly_scaleout_" + os.urandom(6).hex()
    parts = urllib.parse.urlsplit(admin_url)
    db_url = urllib.parse.urlunsplit((parts.scheme, parts.netloc, "/" + dbname, parts.query, ""))
    work = tempfile.mkdtemp(prefix="ravenly-scaleout.")
    procs = {}
    subprocess.run(["psql", admin_url, "-qtA", "-v", "ON_ERROR_STOP=1", "-c",
                    f'CREATE DATABASE "{dbname}"'], check=True, stdout=subprocess.DEVNULL)
    try:
        run(binary, db_url, work, procs)
    finally:
        for name, (proc, _) in procs.items():
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM if name != "nginx" else signal.SIGQUIT)
                try:
                    proc.wait(20)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        subprocess.run(["psql", admin_url, "-qtA", "-c", f'DROP DATABASE IF EXISTS "{dbname}" WITH (FORCE)'],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if failures:
            for name in ("worker", "api_a", "api_b", "nginx"):
                path = os.path.join(work, name + ".log")
                if os.path.exists(path):
                    print(f"---- {name} log (tail) ----")
                    print("".join(open(path, errors="replace").readlines()[-15:]))
        shutil.rmtree(work, ignore_errors=True)
    print(f"scale-out: {failures} failed")
    return 1 if failures else 0


def start(name, binary, env, work, procs):
    log = open(os.path.join(work, name + ".log"), "a")
    proc = subprocess.Popen([binary], env=env, stdout=log, stderr=subprocess.STDOUT)
    procs[name] = (proc, env)
    return proc


def run(binary, db_url, work, procs):
    ports = {n: free_port() for n in ("worker", "api_a", "api_b", "nginx", "m_worker", "m_a", "m_b")}
    public = f"http://127.0.0.1:{ports['nginx']}"
    base_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DATABASE_URL": db_url,
                "PUBLIC_URL": public, "BOOTSTRAP_TOKEN": "scaleout-bootstrap",
                "WEB_DIR": os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../web/dist"),
                "RAVENLY_TRUSTED_PROXIES": "127.0.0.1"}
    for name, component, metrics in (("worker", "worker", "m_worker"), ("api_a", "api", "m_a"),
                                     ("api_b", "api", "m_b")):
        env = dict(base_env, RAVENLY_COMPONENT=component, LISTEN_ADDR=f"127.0.0.1:{ports[name]}",
                   RAVENLY_METRICS_ADDR=f"127.0.0.1:{ports[metrics]}")
        proc = start(name, binary, env, work, procs)
        # The first process migrates the database; the others start after it.
        ok = wait_ready(ports[name], proc, "/healthz" if component == "worker" else "/readyz")
        check(f"{name} ({component}) starts", ok)
        if not ok:
            return

    # nginx: the device channel is pinned to A and everything else to B,
    # each with the other process as backup, so the test knows which process
    # serves what. Only a failed connection moves a request on; a POST that
    # reached a process is never sent again.
    a, b = ports["api_a"], ports["api_b"]
    ngx = os.path.join(work, "nginx")
    os.makedirs(ngx)
    with open(os.path.join(ngx, "nginx.conf"), "w") as f:
        f.write(f"""
worker_processes 1;
daemon off;
pid {ngx}/nginx.pid;
error_log {ngx}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {ngx}/body;
  proxy_temp_path {ngx}/proxy;
  fastcgi_temp_path {ngx}/fastcgi;
  uwsgi_temp_path {ngx}/uwsgi;
  scgi_temp_path {ngx}/scgi;
  upstream channel {{ server 127.0.0.1:{a} max_fails=1 fail_timeout=30s; server 127.0.0.1:{b} backup; keepalive 8; }}
  upstream api {{ server 127.0.0.1:{b} max_fails=1 fail_timeout=30s; server 127.0.0.1:{a} backup; keepalive 8; }}
  map $http_upgrade $connection_upgrade {{ default upgrade; '' ''; }}
  server {{
    listen 127.0.0.1:{ports['nginx']};
    client_max_body_size 1m;
    proxy_http_version 1.1;
    proxy_set_header Host $host;
    proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
    proxy_next_upstream error;
    location = /v1/ws {{
      proxy_pass http://channel;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection $connection_upgrade;
      proxy_read_timeout 3600s;
    }}
    location / {{
      proxy_pass http://api;
      proxy_set_header Connection "";
    }}
  }}
}}
""")
    nginx = subprocess.Popen(["nginx", "-c", os.path.join(ngx, "nginx.conf"), "-p", ngx],
                             stdout=open(os.path.join(work, "nginx.log"), "w"), stderr=subprocess.STDOUT)
    procs["nginx"] = (nginx, None)
    check("nginx starts", wait_ready(ports["nginx"], nginx))
    n = ports["nginx"]

    status, session, _ = request(n, "POST", "/v1/setup", {
        "token": "scaleout-bootstrap", "workspace": "Ops", "name": "Admin",
        "email": "admin@example.com", "password": "correct horse battery"})
    check("set-up through nginx", status == 201, status)
    admin = session["token"]
    _, pairing, _ = request(n, "POST", "/v1/pairing", {}, admin)
    status, device, _ = request(n, "POST", "/v1/devices/pair", {"code": pairing["code"], "name": "Phone", "mode": "websocket"})
    check("device paired through nginx", status == 201, status)
    status, source, _ = request(n, "POST", "/v1/sources", {"name": "Monitoring", "kind": "generic"}, admin)
    intake = source["token"]

    ws = WebSocket(n, "/v1/ws", device["token"])
    check("device channel upgraded through nginx", ws.status == 101, ws.status)
    check("the channel is held by api A", metric(ports["m_a"], "ravenly_websocket_devices") == 1 and
          metric(ports["m_b"], "ravenly_websocket_devices") == 0)

    sent = time.monotonic()
    status, accepted, _ = request(n, "POST", "/v1/events",
                                  {"title": "Disk full", "severity": "critical", "fingerprint": "page-1"}, intake)
    check("event accepted through nginx by api B", status == 202 and
          metric(ports["m_b"], 'ravenly_intake_events_total') is not None, status)
    try:
        message = json.loads(ws.receive_text(timeout=10))
        latency = time.monotonic() - sent
        alert_id = accepted["events"][0]["alert_id"]
        check("device on A paged for the event posted to B", alert_id in json.dumps(message))
        print(f"page latency through nginx, one sample: {latency * 1000:.1f} ms")
    except OSError as e:
        check("device on A paged for the event posted to B", False, str(e))
    ws.close()

    # Events posted on several threads while B stops, in rounds that stop
    # it at different moments, so that the stop meets B's connections idle,
    # mid-request and mid-answer. Every round starts B and a fresh nginx
    # (which forgets that B failed) and uses a problem of its own.
    def stop_round(round_index, stop_at, posters=8, per_poster=30):
        results = []
        lock = threading.Lock()
        stopped = threading.Event()
        fingerprint = f"failover-{round_index}"

        def poster():
            for _ in range(per_poster):
                try:
                    status, _, _ = request(n, "POST", "/v1/events", {
                        "title": "Queue backlog", "severity": "warning",
                        "fingerprint": fingerprint}, intake)
                except OSError:
                    status = 0
                with lock:
                    results.append((stopped.is_set(), status))
                    if len(results) == stop_at and not stopped.is_set():
                        procs["api_b"][0].send_signal(signal.SIGTERM)
                        stopped.set()

        threads = [threading.Thread(target=poster) for _ in range(posters)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        b_status = procs["api_b"][0].wait(30)
        check(f"round {round_index}: api B stopped gracefully", b_status == 0, b_status)
        accepted_count = sum(1 for _, s in results if s == 202)
        _, alerts, _ = request(n, "GET", "/v1/alerts?limit=500", None, admin)
        counts = [a["count"] for a in alerts if a.get("fingerprint") == fingerprint]
        check(f"round {round_index}: every accepted event counted exactly once",
              counts == [accepted_count], f"accepted {accepted_count}, alert count {counts}")
        after = [s for was_stopped, s in results if was_stopped]
        late = after[len(after) // 2:]
        check(f"round {round_index}: requests after the stop are served by A",
              late and all(s == 202 for s in late), f"statuses after the stop: {sorted(set(after))}")

    for round_index, stop_at in enumerate((5, 17, 31, 48, 70, 97, 130, 170)):
        if round_index > 0:
            name = "api_b"
            env = procs[name][1]
            proc = start(name, binary, env, work, procs)
            check(f"round {round_index}: api B starts again", wait_ready(ports[name], proc))
            procs["nginx"][0].send_signal(signal.SIGQUIT)
            procs["nginx"][0].wait(20)
            nginx = subprocess.Popen(["nginx", "-c", os.path.join(ngx, "nginx.conf"), "-p", ngx],
                                     stdout=open(os.path.join(work, "nginx.log"), "a"),
                                     stderr=subprocess.STDOUT)
            procs["nginx"] = (nginx, None)
            check(f"round {round_index}: nginx starts again", wait_ready(n, nginx))
        stop_round(round_index, stop_at)
    status, _, _ = request(n, "GET", "/v1/me", None, admin)
    check("sessions work on A", status == 200, status)

    # Only the worker runs the background loop: its health check turns 200
    # only after a completed cycle; the api processes never start one.
    status, health, _ = request(ports["worker"], "GET", "/healthz")
    check("the worker completes cycles", status == 200 and health.get("component") == "worker", status)
    check("the api processes run no worker cycle",
          metric(ports["m_a"], "ravenly_worker_cycle_duration_seconds_count") == 0)
    check("the worker serves health checks only", request(ports["worker"], "GET", "/v1/status")[0] == 404)

if __name__ == "__main__":
    sys.exit(main())
