#!/usr/bin/env python3
"""The files in integrations/ as each tool takes them, against the real
server on a fresh database:

- Zabbix: the media type's script runs in Duktape (the JavaScript engine
  Zabbix embeds) with a stand-in for Zabbix's HttpRequest, on the parameters
  Zabbix would expand from the macros of a problem, an update that raises
  the severity, Zabbix's retry of it, the recovery and a comment after the
  recovery; what it posts goes to the server, and the server's answer goes
  back to the script. The body carries exactly the names the server reads.
- Grafana: the contact point, in both forms, names the grafana intake, and a
  notification of the shape Grafana sends to it opens and resolves incidents.
- Alertmanager: Debian's prometheus-alertmanager runs with the receiver
  snippet, changed only to point at the server on loopback; alerts posted
  to its API open incidents, and their end resolves them.

Usage: integrations_test.py SERVER_BINARY (RAVENLY_TEST_DATABASE_URL set).
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request
from datetime import datetime, timedelta, timezone

import yaml

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
INTEGRATIONS = os.path.join(ROOT, "integrations")
PLACEHOLDER_URL = "https://ravenly.example.com"
PLACEHOLDER_TOKEN = "RAVENLY_SOURCE_TOKEN"
ALERTMANAGER = "/usr/bin/prometheus-alertmanager"
DUKTAPE = "/usr/bin/duk"


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def __call__(self, what, ok, detail=""):
        print(("ok " if ok else "not ok ") + what + (f" ({detail})" if detail and not ok else ""),
              flush=True)
        if ok:
            self.passed += 1
        else:
            self.failed += 1
        return ok


check = Checks()


def loopback_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def call(method, url, body=None, headers=None, timeout=10):
    """(status, parsed JSON or None) of one HTTP request."""
    data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method, headers=dict(headers or {}))
    if data is not None and "Content-Type" not in req.headers:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as res:
            status, raw = res.status, res.read()
    except urllib.error.HTTPError as e:
        status, raw = e.code, e.read()
    try:
        return status, json.loads(raw) if raw else None
    except ValueError:
        return status, None


def wait_until(limit_seconds, done):
    """Polls `done` until it returns something true or the limit passes."""
    deadline = time.monotonic() + limit_seconds
    while True:
        result = done()
        if result or time.monotonic() >= deadline:
            return result
        time.sleep(0.2)


def rfc3339(t):
    return t.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


class Server:
    """The ravenly binary on a loopback port over a database of its own."""

    def __init__(self, binary, work):
        admin_url = os.environ["RAVENLY_TEST_DATABASE_URL"]
        self.admin_url = admin_url
        self.dbname = "ravenly_integrations_" + os.urandom(6).hex()
        parts = urllib.parse.urlsplit(admin_url)
        db_url = urllib.parse.urlunsplit((parts.scheme, parts.netloc, "/" + self.dbname, parts.query, ""))
        subprocess.run(["psql", admin_url, "-qtA", "-v", "ON_ERROR_STOP=1", "-c",
                        f'CREATE DATABASE "{self.dbname}"'], check=True, stdout=subprocess.DEVNULL)
        port = loopback_port()
        self.base = f"http://127.0.0.1:{port}"
        self.log_path = os.path.join(work, "ravenly.log")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DATABASE_URL": db_url,
               "LISTEN_ADDR": f"127.0.0.1:{port}", "PUBLIC_URL": self.base,
               "BOOTSTRAP_TOKEN": "integrations-bootstrap", "WEB_DIR": os.path.join(ROOT, "web", "dist")}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        self.proc = subprocess.Popen([binary], env=env, stdout=open(self.log_path, "w"),
                                     stderr=subprocess.STDOUT)
        self.admin = None

    def ready(self):
        def answered():
            if self.proc.poll() is not None:
                return True
            try:
                return call("GET", self.base + "/readyz", timeout=1)[0] == 200
            except OSError:
                return False
        return wait_until(60, answered) and self.proc.poll() is None

    def set_up(self):
        status, session = call("POST", self.base + "/v1/setup", {
            "token": "integrations-bootstrap", "workspace": "Ops", "name": "Admin",
            "email": "admin@example.com", "password": "admin-password-1"})
        self.admin = session["token"] if status == 201 else None
        return status == 201

    def api(self, method, path, body=None):
        return call(method, self.base + path, body, {"Authorization": "Bearer " + self.admin})

    def source(self, kind):
        """(id, intake token) of a new source of `kind`."""
        status, created = self.api("POST", "/v1/sources", {"name": kind.capitalize(), "kind": kind})
        assert status == 201, (status, created)
        return created["source"]["id"], created["token"]

    def incidents(self, source_id):
        """The source's alerts, open and resolved, keyed by fingerprint."""
        found = {}
        for query in ("?limit=500", "?state=resolved&limit=500"):
            status, alerts = self.api("GET", "/v1/alerts" + query)
            assert status == 200, status
            for alert in alerts:
                if alert["source_id"] == source_id:
                    found.setdefault(alert["fingerprint"], []).append(alert)
        return found

    def timeline(self, alert_id):
        status, detail = self.api("GET", f"/v1/alerts/{alert_id}")
        return [entry["kind"] for entry in detail["timeline"]] if status == 200 else []

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        subprocess.run(["psql", self.admin_url, "-qtA", "-c", f'DROP DATABASE IF EXISTS "{self.dbname}" WITH (FORCE)'],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self.proc.returncode


def pointed_at(text, server, token):
    """The file's text with the placeholders replaced by the server's
    loopback URL and a real token, and nothing else changed."""
    return text.replace(PLACEHOLDER_URL, server.base).replace(PLACEHOLDER_TOKEN, token)


# ---------------------------------------------------------------------------
# Zabbix.

# What Zabbix puts around a webhook script: the script is the body of a
# function of `value` (the parameters as a JSON object), with HttpRequest
# and Zabbix.log provided. The stand-in records the request and answers with
# the server's real answer, given in ANSWER once it is known.
DUKTAPE_HARNESS = """
var recorded = null, answer = ANSWER;
function HttpRequest() { this.headers = []; }
HttpRequest.prototype.addHeader = function (header) { this.headers.push(header); };
HttpRequest.prototype.setProxy = function (proxy) { this.proxy = proxy; };
HttpRequest.prototype.post = function (url, body) {
    recorded = {url: url, headers: this.headers, body: body};
    return answer.body;
};
HttpRequest.prototype.getStatus = function () { return answer.status; };
var Zabbix = {log: function () {}};
var outcome;
try {
    outcome = {returned: (function (value) {
SCRIPT
    })(VALUE)};
} catch (error) {
    outcome = {thrown: String(error)};
}
outcome.request = recorded;
print(JSON.stringify(outcome));
"""


def run_script(script, params, answer, work):
    path = os.path.join(work, "media_type.js")
    with open(path, "w") as f:
        f.write(DUKTAPE_HARNESS.replace("ANSWER", json.dumps(answer))
                .replace("VALUE", json.dumps(json.dumps(params))).replace("SCRIPT", script))
    run = subprocess.run([DUKTAPE, path], capture_output=True, text=True, timeout=30)
    if run.returncode != 0:
        return {"thrown": "duk failed: " + run.stderr + run.stdout, "request": None}
    return json.loads(run.stdout.strip().splitlines()[-1])


def expand(text, macros):
    """Expands macros as Zabbix does: one it has no value for stays as written."""
    return re.sub(r"\{\$?[A-Z0-9_.]+\}", lambda m: macros.get(m.group(0), m.group(0)), text)


def names_the_server_reads():
    with open(os.path.join(ROOT, "src", "app", "intake", "event_formats.cpp")) as f:
        return set(re.findall(r'zabbixText\(body, "([a-z_]+)"\)', f.read()))


def test_zabbix(server, work):
    with open(os.path.join(INTEGRATIONS, "zabbix", "media_ravenly.yaml")) as f:
        exported = yaml.safe_load(f)["zabbix_export"]
    media = exported["media_types"][0]
    check("zabbix: one webhook media type", len(exported["media_types"]) == 1 and media["type"] == "WEBHOOK")
    templates = {(t["event_source"], t["operation_mode"]): t for t in media["message_templates"]}
    check("zabbix: messages for problem, recovery and update",
          {("TRIGGERS", m) for m in ("PROBLEM", "RECOVERY", "UPDATE")} <= set(templates))
    parameters = {p["name"]: str(p["value"]) for p in media["parameters"]}
    script = media["script"]

    source_id, token = server.source("zabbix")
    disaster = {"{EVENT.NSEVERITY}": "5", "{EVENT.SEVERITY}": "Disaster"}
    raised = dict(disaster, **{"{EVENT.UPDATE.STATUS}": "1", "{EVENT.UPDATE.DATE}": "2026.03.02",
                               "{EVENT.UPDATE.TIME}": "10:05:00", "{USER.FULLNAME}": "Olga Ivanova",
                               "{EVENT.UPDATE.MESSAGE}": "",
                               "{EVENT.UPDATE.ACTION}": "changed severity from Average to Disaster"})
    recovered = {"{EVENT.VALUE}": "0", "{EVENT.STATUS}": "RESOLVED", "{EVENT.RECOVERY.ID}": "8302",
                 "{EVENT.RECOVERY.VALUE}": "0", "{EVENT.RECOVERY.DATE}": "2026.03.02",
                 "{EVENT.RECOVERY.TIME}": "10:20:00", "{EVENT.DURATION}": "20m"}
    # Zabbix's own words for one problem, message by message. (Zabbix keeps
    # {EVENT.VALUE} at the problem's 1 in every update, even after recovery.)
    problem = {"{EVENT.ID}": "8301", "{EVENT.VALUE}": "1", "{EVENT.STATUS}": "PROBLEM",
               "{EVENT.NAME}": "High CPU utilization on web-01", "{EVENT.NSEVERITY}": "3",
               "{EVENT.SEVERITY}": "Average", "{EVENT.UPDATE.STATUS}": "0", "{EVENT.DATE}": "2026.03.02",
               "{EVENT.TIME}": "10:00:00", "{EVENT.AGE}": "5m", "{EVENT.OPDATA}": "97 %",
               "{EVENT.ACK.STATUS}": "No", "{HOST.NAME}": "web-01", "{TRIGGER.ID}": "23514",
               "{$ZABBIX.URL}": "https://zabbix.example.com/", "{$RAVENLY.ENVIRONMENT}": "production"}
    comment = dict(problem, **recovered, **raised)
    comment.update({"{EVENT.VALUE}": "1", "{EVENT.UPDATE.TIME}": "10:30:00",
                    "{EVENT.UPDATE.ACTION}": "commented", "{EVENT.UPDATE.MESSAGE}": "Fixed by a restart"})
    messages = [
        # what, operation, macros, state and severity after it, answered as a repeat
        ("a problem at Average opens a warning incident", "PROBLEM", problem, "firing", "warning", False),
        ("raising it to Disaster makes it critical", "UPDATE", dict(problem, **raised), "firing", "critical", False),
        ("Zabbix's retry of that update is a repeat", "UPDATE", dict(problem, **raised), "firing", "critical", True),
        ("the recovery resolves it", "RECOVERY", dict(problem, **disaster, **recovered), "resolved", "critical", False),
        ("a comment after the recovery opens nothing", "UPDATE", comment, "resolved", "critical", False),
    ]
    sent_names = set()
    for what, operation, macros, state, severity, repeat in messages:
        template = templates[("TRIGGERS", operation)]
        macros = dict(macros, **{"{ALERT.SUBJECT}": expand(template["subject"], macros),
                                 "{ALERT.MESSAGE}": expand(template["message"], macros)})
        params = {name: expand(pointed_at(value, server, token), macros) for name, value in parameters.items()}
        request = run_script(script, params, {"status": 0, "body": ""}, work)["request"]
        if not check(f"zabbix: {what}: the script posts", request is not None):
            continue
        body = json.loads(request["body"])
        sent_names |= set(body)
        status, answer = call("POST", request["url"], request["body"].encode(),
                              dict(h.split(": ", 1) for h in request["headers"]))
        replay = run_script(script, params, {"status": status, "body": json.dumps(answer)}, work)
        incidents = server.incidents(source_id).get("zabbix:8301", [])
        check(f"zabbix: {what}", status == 202 and replay.get("returned") == "OK" and len(incidents) == 1
              and incidents[0]["state"] == state and incidents[0]["severity"] == severity
              and answer["events"][0]["deduplicated"] == repeat, (status, answer, replay, incidents))

    check("zabbix: the body carries exactly the names the server reads",
          sent_names == names_the_server_reads(), sorted(sent_names ^ names_the_server_reads()))
    alert = server.incidents(source_id)["zabbix:8301"][0]
    check("zabbix: title, host, environment and link reach the incident",
          alert["title"] == "High CPU utilization on web-01" and alert["service"] == "web-01"
          and alert["labels"] == {"host": "web-01"} and alert["environment"] == "production"
          and alert["links"].get("source") == "https://zabbix.example.com/tr_events.php?triggerid=23514&eventid=8301",
          alert)
    check("zabbix: the raised severity paged as an upgrade, the comment was ignored",
          {"severity_upgraded", "resolved", "ignored"} <= set(server.timeline(alert["id"])))

    # Refusals reach Zabbix as failures, so that it retries and shows why.
    params = {name: expand(pointed_at(value, server, "src_not_a_token"), problem) for name, value in parameters.items()}
    request = run_script(script, params, {"status": 0, "body": ""}, work)["request"]
    status, answer = call("POST", request["url"], request["body"].encode(),
                          dict(h.split(": ", 1) for h in request["headers"]))
    outcome = run_script(script, params, {"status": status, "body": json.dumps(answer)}, work)
    check("zabbix: a refused message fails with the server's reason",
          "HTTP 401: Invalid source token" in outcome.get("thrown", ""), outcome)
    outcome = run_script(script, {name: expand(value, problem) for name, value in parameters.items()},
                         {"status": 0, "body": ""}, work)
    check("zabbix: the media type as shipped asks for its URL and token",
          outcome["request"] is None and "ravenly_token" in outcome.get("thrown", ""), outcome)


# ---------------------------------------------------------------------------
# Grafana.

def test_grafana(server, work):
    folder = os.path.join(INTEGRATIONS, "grafana")
    with open(os.path.join(folder, "contact-point.json")) as f:
        contact = json.load(f)
    with open(os.path.join(folder, "provisioning.json")) as f:
        provisioned = json.load(f)
    receiver = provisioned["contactPoints"][0]["receivers"][0]
    check("grafana: both forms are the same webhook contact point",
          contact["type"] == receiver["type"] == "webhook" and contact["settings"] == receiver["settings"]
          and contact["uid"] == receiver["uid"]
          and contact["name"] == provisioned["contactPoints"][0]["name"])
    settings = contact["settings"]
    check("grafana: Grafana's own body, resolved messages included",
          "payload" not in settings and "message" not in settings and contact["disableResolveMessage"] is False
          and str(settings.get("maxAlerts", "0")) == "0")
    check("grafana: it posts to the grafana intake",
          settings.get("httpMethod", "POST") == "POST"
          and settings["url"] == f"{PLACEHOLDER_URL}/v1/integrations/grafana/{PLACEHOLDER_TOKEN}")

    source_id, token = server.source("grafana")
    url = pointed_at(settings["url"], server, token)
    corpus = os.path.join(ROOT, "tests", "app", "intake", "corpus")
    with open(os.path.join(corpus, "grafana-11-firing.json")) as f:
        firing = json.load(f)
    with open(os.path.join(corpus, "grafana-11-resolved.json")) as f:
        resolved = json.load(f)
    status, _ = call(settings.get("httpMethod", "POST"), url, firing)
    opened = server.incidents(source_id)
    check("grafana: a notification opens one incident per alert",
          status == 202 and sorted(opened) == ["bc97ff14869b13e3", "c6eadffa33fcdf37"]
          and all(a[0]["state"] == "firing" for a in opened.values()), (status, opened))
    status, _ = call(settings.get("httpMethod", "POST"), url, resolved)
    after = server.incidents(source_id)
    check("grafana: its resolved message resolves that alert's incident",
          status == 202 and after["c6eadffa33fcdf37"][0]["state"] == "resolved"
          and after["bc97ff14869b13e3"][0]["state"] == "firing", (status, after))


# ---------------------------------------------------------------------------
# Alertmanager.

def test_alertmanager(server, work):
    path = os.path.join(INTEGRATIONS, "alertmanager", "alertmanager.yml")
    with open(path) as f:
        text = f.read()
    config = yaml.safe_load(text)
    webhook = config["receivers"][0]["webhook_configs"][0]
    check("alertmanager: the route sends to the ravenly receiver",
          config["route"]["receiver"] == config["receivers"][0]["name"] == "ravenly")
    check("alertmanager: the webhook posts every alert and its resolution to the alertmanager intake",
          webhook["send_resolved"] is True and webhook.get("max_alerts", 0) == 0
          and webhook["url"] == f"{PLACEHOLDER_URL}/v1/integrations/alertmanager/{PLACEHOLDER_TOKEN}")
    if not os.access(ALERTMANAGER, os.X_OK):
        check("alertmanager: installed (scripts/deps.sh installs prometheus-alertmanager)", False)
        return

    source_id, token = server.source("alertmanager")
    am_dir = os.path.join(work, "alertmanager")
    os.makedirs(am_dir)
    with open(os.path.join(am_dir, "alertmanager.yml"), "w") as f:
        f.write(pointed_at(text, server, token))
    port = loopback_port()
    am = subprocess.Popen([ALERTMANAGER, "--config.file=" + os.path.join(am_dir, "alertmanager.yml"),
                           "--storage.path=" + os.path.join(am_dir, "data"),
                           f"--web.listen-address=127.0.0.1:{port}", "--cluster.listen-address=",
                           "--log.level=warn"],
                          stdout=open(os.path.join(work, "alertmanager.log"), "w"), stderr=subprocess.STDOUT)
    try:
        def ready():
            try:
                return am.poll() is not None or call("GET", f"http://127.0.0.1:{port}/-/ready", timeout=1)[0] == 200
            except OSError:
                return False
        if not check("alertmanager: starts with the snippet", wait_until(30, ready) and am.poll() is None):
            return

        started = datetime.now(timezone.utc) - timedelta(minutes=1)

        def post(ends=None):
            alerts = []
            for instance, severity in (("db-1:9100", "critical"), ("db-2:9100", "warning")):
                alert = {"labels": {"alertname": "DiskFull", "job": "node", "instance": instance,
                                    "severity": severity},
                         "annotations": {"summary": f"Disk full on {instance}"},
                         "startsAt": rfc3339(started),
                         "generatorURL": "https://prometheus.example.com/graph?g0.expr=disk"}
                if ends:
                    alert["endsAt"] = rfc3339(ends)
                alerts.append(alert)
            return call("POST", f"http://127.0.0.1:{port}/api/v2/alerts", alerts)[0]

        def states():
            return sorted((a[0]["title"], a[0]["severity"], a[0]["state"])
                          for a in server.incidents(source_id).values())

        check("alertmanager: takes two alerts", post() == 200)
        # Within the snippet's group_wait, plus time for the request.
        opened = wait_until(30, lambda: len(states()) == 2 and states())
        check("alertmanager: its notification opens an incident per alert",
              opened == [("Disk full on db-1:9100", "critical", "firing"),
                         ("Disk full on db-2:9100", "warning", "firing")], opened)
        check("alertmanager: takes their end", post(ends=datetime.now(timezone.utc) - timedelta(seconds=1)) == 200)
        # Within the snippet's group_interval after the first notification.
        closed = wait_until(60, lambda: all(s[2] == "resolved" for s in states()) and states())
        check("alertmanager: its resolved notification resolves both",
              closed and len(closed) == 2 and all(s[2] == "resolved" for s in closed), states())
    finally:
        am.send_signal(signal.SIGTERM)
        try:
            am.wait(10)
        except subprocess.TimeoutExpired:
            am.kill()
            am.wait()


def main():
    binary = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="ravenly-integrations.")
    server = None
    try:
        if not check("duktape installed (scripts/deps.sh installs duktape)", os.access(DUKTAPE, os.X_OK)):
            return 1
        server = Server(binary, work)
        if check("the server starts", server.ready()) and check("set-up", server.set_up()):
            for test in (test_zabbix, test_grafana, test_alertmanager):
                try:
                    test(server, work)
                except Exception as e:  # a broken step fails its test, and the others still run
                    check(f"{test.__name__} ran to its end", False, repr(e))
    finally:
        if server:
            check("the server stops cleanly", server.stop() == 0)
        if check.failed:
            for name in ("ravenly.log", "alertmanager.log"):
                log = os.path.join(work, name)
                if os.path.exists(log):
                    print(f"---- {name} (tail) ----")
                    print("".join(open(log, errors="replace").readlines()[-20:]))
        shutil.rmtree(work, ignore_errors=True)
        print(f"{check.passed} passed, {check.failed} failed")
    return 1 if check.failed else 0


if __name__ == "__main__":
    sys.exit(main())
