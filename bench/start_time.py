#!/usr/bin/env python3
"""Time from exec to the first answered /healthz, on an already migrated database.

    bench/start_time.py [BINARY ...]   (default: build/ravenly)

Creates a fresh database on $RAVENLY_TEST_DATABASE_URL's server, starts each
binary once to migrate it, then starts each binary ROUNDS times in alternating
order and prints the median and p90 of exec -> first 200 from /healthz.
"""
import os
import socket
import statistics
import subprocess
import sys
import time
import urllib.parse
import uuid

ROUNDS = int(os.environ.get("ROUNDS", "15"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def healthy(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.05) as s:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            return s.recv(16).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def start_once(binary, url):
    port = free_port()
    env = dict(os.environ, DATABASE_URL=url, LISTEN_ADDR=f"127.0.0.1:{port}", RAVENLY_COMPONENT="all")
    began = time.perf_counter()
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while not healthy(port):
            if proc.poll() is not None:
                sys.exit(f"{binary} exited with {proc.returncode}")
            if time.perf_counter() - began > 30:
                sys.exit(f"{binary} not ready within 30 s")
            time.sleep(0.001)
        return (time.perf_counter() - began) * 1000
    finally:
        proc.terminate()
        proc.wait(timeout=30)


def main():
    admin = os.environ["RAVENLY_TEST_DATABASE_URL"]
    binaries = sys.argv[1:] or ["build/ravenly"]
    name = "start_" + uuid.uuid4().hex[:8]
    subprocess.run(["psql", admin, "-qc", f"CREATE DATABASE {name}"], check=True)
    parts = urllib.parse.urlsplit(admin)
    url = urllib.parse.urlunsplit(parts._replace(path="/" + name))
    try:
        for b in binaries:
            start_once(b, url)
        times = {b: [] for b in binaries}
        for _ in range(ROUNDS):
            for b in binaries:
                times[b].append(start_once(b, url))
        for b in binaries:
            t = sorted(times[b])
            print(f"{b}: ready after exec p50 {statistics.median(t):.1f} ms, "
                  f"p90 {t[int(len(t) * 0.9) - 1]:.1f} ms ({len(t)} starts)")
    finally:
        subprocess.run(["psql", admin, "-qc", f"DROP DATABASE {name} WITH (FORCE)"], check=False)


if __name__ == "__main__":
    main()
