// What real monitoring tools send, posted the way they send it: groups far
// larger than a hundred alerts, severities and clocks of their own,
// Sentry's many webhooks, Grafana's legacy alerting, repeated resolutions,
// legacy encodings and links as people write them. None of it may lose a
// page; and refusals reach the operator's log and metrics.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <string>
#include <thread>

#include "app/alerts/alert.h"
#include "app/observability/server_metrics.h"
#include "core/clock.h"
#include "core/json.h"
#include "db/transaction.h"
#include "support/api.h"
#include "support/database.h"
#include "support/process.h"
#include "support/test_app.h"

namespace ravenly {
namespace {

using namespace std::chrono_literals;
using test::expect;
using test::HttpResponse;
using test::str;
using Headers = std::map<std::string, std::string>;

struct SourceToken {
  std::string id;
  std::string token;
};

// An Alertmanager (or Grafana) notification of `count` alerts of one group,
// as Alertmanager 0.25 writes it.
std::string group(int count, const std::string& status, const std::string& startsAt,
                  const std::string& extraLabels = "") {
  std::string alerts;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    alerts += (i ? "," : "");
    alerts += R"({"status":")" + status +
              R"(","labels":{"alertname":"TargetDown","instance":"node-)" + n +
              R"(:9100","job":"node","severity":"critical")" + extraLabels +
              R"(},"annotations":{"summary":"node-)" + n + R"( is down"},"startsAt":")" + startsAt +
              R"(","endsAt":")" +
              (status == "resolved" ? startsAt : std::string("0001-01-01T00:00:00Z")) +
              R"(","generatorURL":"http://prometheus:9090/graph","fingerprint":"fp)" + n + R"("})";
  }
  return R"({"receiver":"ravenly","status":")" + status + R"(","alerts":[)" + alerts +
         R"(],"groupLabels":{"alertname":"TargetDown"},"commonLabels":{},"commonAnnotations":{},)"
         R"("externalURL":"http://alertmanager:9093","version":"4","groupKey":"{}:{alertname=\"TargetDown\"}",)"
         R"("truncatedAlerts":0})";
}

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RAVENLY_REQUIRE_DATABASE();
    server_ = std::make_unique<test::TestApp>(nullptr, nullptr, &clock_);
    auto client = server_->client();
    admin_ = test::setUpInstallation(client).token;
  }

  template <class... Args>
  db::Result sql(std::string_view query, const Args&... args) {
    return server_->pool().exec(Context(), query, args...);
  }
  std::int64_t count(const std::string& what) {
    return sql("SELECT count(*) FROM " + what).int64(0, 0);
  }

  SourceToken source(const std::string& kind) {
    Headers auth{{"Authorization", "Bearer " + admin_}};
    auto created =
        expect(201, server_->client().post(
                        "/v1/sources",
                        json::serialize(json::object{{"name", kind}, {"kind", kind}}), auth))
            .json();
    return {str(created.at("source").at("id")), str(created.at("token"))};
  }
  HttpResponse post(const std::string& kind, const SourceToken& src, const std::string& body,
                    const Headers& headers = {}) {
    return server_->client().post("/v1/integrations/" + kind + "/" + src.token, body, headers);
  }
  // The alerts of a source keyed by fingerprint: state and severity.
  std::map<std::string, std::pair<std::string, std::string>> alerts(const SourceToken& src) {
    auto rows = sql("SELECT fingerprint, state, data->>'severity' FROM alerts WHERE source_id = $1",
                    src.id);
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (int i = 0; i < rows.rows(); ++i) out[rows.text(i, 0)] = {rows.text(i, 1), rows.text(i, 2)};
    return out;
  }
  Alert alert(const SourceToken& src, const std::string& fingerprint) {
    auto rows =
        sql("SELECT data FROM alerts WHERE source_id = $1 AND fingerprint = $2 "
            "ORDER BY created_at DESC LIMIT 1",
            src.id, fingerprint);
    if (rows.rows() == 0) throw std::runtime_error("no alert " + fingerprint);
    return decodeAlert(rows.json(0, 0));
  }
  static std::int64_t accepted(const HttpResponse& r) {
    EXPECT_EQ(r.status, 202) << r.body;
    return r.status == 202 ? r.json().at("accepted").as_int64() : -1;
  }

  Time now() const { return clock_.now(); }

  ManualClock clock_{std::chrono::floor<std::chrono::seconds>(ravenly::now())};
  std::unique_ptr<test::TestApp> server_;
  std::string admin_;
};

// An outage makes a group of hundreds of alerts; Alertmanager and Grafana
// send it in one message and take a 400 as final. Every one of them pages,
// and the group's resolution closes every one of them.
TEST_F(SenderTest, AGroupOfHundredsOfAlertsIsAcceptedAndResolvedWhole) {
  const std::string start = formatTime(now() - 10min);
  for (std::string kind : {"alertmanager", "grafana"}) {
    SCOPED_TRACE(kind);
    SourceToken src = source(kind);
    EXPECT_EQ(accepted(post(kind, src, group(150, "firing", start))), 150);
    auto opened = alerts(src);
    ASSERT_EQ(opened.size(), 150u);
    for (const auto& [fingerprint, alert] : opened) EXPECT_EQ(alert.first, "firing") << fingerprint;
    EXPECT_EQ(count("deliveries WHERE alert_id IN (SELECT id FROM alerts WHERE source_id = '" +
                    src.id + "')"),
              0)
        << "nobody is on call in this installation";

    EXPECT_EQ(accepted(post(kind, src, group(150, "resolved", start))), 150);
    for (const auto& [fingerprint, alert] : alerts(src)) {
      EXPECT_EQ(alert.first, "resolved") << fingerprint;
    }
  }
}

// One element the receiver cannot take as it is must not refuse its
// neighbours: severities of the sender's own, a clock running ahead, too
// many labels, an end before the start.
TEST_F(SenderTest, OneOddAlertDoesNotRefuseItsGroup) {
  SourceToken src = source("alertmanager");
  std::string labels;
  for (int i = 0; i < 70; ++i) labels += ",\"extra" + std::to_string(100 + i) + "\":\"x\"";
  const std::string ahead = formatTime(now() + 2h);
  const std::string body = R"({"status":"firing","alerts":[
    {"status":"firing","fingerprint":"p1","labels":{"alertname":"A","severity":"P1"}},
    {"status":"firing","fingerprint":"test","labels":{"alertname":"B","severity":"test-alert"}},
    {"status":"firing","fingerprint":"ahead","labels":{"alertname":"C"},"startsAt":")" +
                           ahead + R"("},
    {"status":"firing","fingerprint":"labels","labels":{"alertname":"D")" +
                           labels + R"(}},
    {"status":"resolved","fingerprint":"ends","labels":{"alertname":"E"},
     "startsAt":")" + formatTime(now() - 1h) +
                           R"(","endsAt":")" + formatTime(now() - 2h) + R"("},
    {"status":"firing","fingerprint":"plain","labels":{"alertname":"F","severity":"warning"}}]})";
  EXPECT_EQ(accepted(post("alertmanager", src, body)), 6);
  auto got = alerts(src);
  EXPECT_EQ(got.at("p1").second, "critical");
  EXPECT_EQ(got.at("test").second, "warning");
  EXPECT_EQ(alert(src, "test").labels.at("severity"), "test-alert");
  EXPECT_EQ(alert(src, "ahead").starts_at, now());
  EXPECT_EQ(alert(src, "labels").labels.size(), 64u);
  EXPECT_EQ(got.at("ends").first, "resolved");
  EXPECT_EQ(got.at("plain").second, "warning");

  // A caller of the generic format writes its own events and can fix them.
  SourceToken generic = source("generic");
  for (std::string severity : {"bogus", "debug", "p1"}) {
    HttpResponse r =
        post("generic", generic, R"({"title":"Disk full","severity":")" + severity + R"("})");
    EXPECT_EQ(r.status, 400) << severity;
    EXPECT_EQ(r.error(), "severity must be critical, warning or info");
  }
}

// Sentry sends a webhook per resource, each of a shape of its own.
TEST_F(SenderTest, SentryWebhooksOfEveryResource) {
  SourceToken src = source("sentry");
  auto metric = [](const std::string& action, const std::string& started) {
    return R"({"action":")" + action +
           R"(","actor":{"id":"sentry","name":"Sentry","type":"application"},"data":{
      "description_text":"1000 events in the last 10 minutes\nFilter: level:error",
      "description_title":"Critical: Too many errors",
      "metric_alert":{"alert_rule":{"aggregate":"count","id":"7","name":"Too many errors",
        "environment":null,"projects":["front-end"],"triggers":[]},
        "date_started":")" +
           started + R"(","id":"4","identifier":"1","projects":["front-end"],"status":2,
        "title":"Sacred Marmot"},
      "web_url":"https://sentry.io/organizations/baz/alerts/1/"},
      "installation":{"uuid":"a8e5d37a-696c-4c54-adb5-b3f28d64c7de"}})";
  };
  const std::string started = formatTime(now() - 5min);
  const Headers metricHook{{"Sentry-Hook-Resource", "metric_alert"}};
  // Opened at warning, raised to critical, resolved: one incident per rule.
  EXPECT_EQ(accepted(post("sentry", src, metric("warning", started), metricHook)), 1);
  EXPECT_EQ(alert(src, "sentry:metric:7").severity, "warning");
  EXPECT_EQ(accepted(post("sentry", src, metric("critical", started), metricHook)), 1);
  Alert raised = alert(src, "sentry:metric:7");
  EXPECT_EQ(raised.severity, "critical");
  EXPECT_EQ(raised.title, "Too many errors");
  EXPECT_EQ(raised.service, "front-end");
  EXPECT_EQ(sql("SELECT count(*) FROM timeline WHERE kind = 'severity_upgraded'").int64(0, 0), 1);
  EXPECT_EQ(accepted(post("sentry", src, metric("resolved", started))), 1);  // by its shape
  Alert resolved = alert(src, "sentry:metric:7");
  EXPECT_EQ(resolved.state, "resolved");
  EXPECT_EQ(resolved.severity, "critical") << "a resolution does not know the severity";
  EXPECT_EQ(count("alerts WHERE fingerprint = 'sentry:metric:7'"), 1);

  // An error webhook folds with its issue.
  const std::string issue = R"({"action":"created","data":{"issue":{"id":"1170820242",
    "title":"ReferenceError: blooopy is not defined","culprit":"runner","level":"error",
    "status":"unresolved","permalink":null,"web_url":"https://sentry.io/issues/1170820242/",
    "project":{"id":"1","name":"front-end","slug":"front-end"}}},
    "installation":{"uuid":"a8e5d37a"}})";
  EXPECT_EQ(accepted(post("sentry", src, issue, {{"Sentry-Hook-Resource", "issue"}})), 1);
  EXPECT_EQ(alert(src, "sentry:1170820242").links.at("source"),
            "https://sentry.io/issues/1170820242/");
  const std::string error = R"({"action":"created","data":{"error":{"event_id":"bb78c14",
    "issue_id":"1170820242","level":"error","title":"ReferenceError: blooopy is not defined",
    "project":1,"tags":[["browser","Chrome 75"],["level","error"]],
    "web_url":"https://sentry.io/organizations/test-org/issues/1170820242/events/bb78c14/"}},
    "installation":{"uuid":"a8e5d37a"}})";
  EXPECT_EQ(accepted(post("sentry", src, error, {{"Sentry-Hook-Resource", "error"}})), 1);
  EXPECT_EQ(alert(src, "sentry:1170820242").count, 2);

  // Assigning the issue is no new occurrence; archiving it closes the
  // incident and, once closed, nothing about it opens one again.
  auto issueAction = [&](const std::string& action, const std::string& status) {
    std::string body = issue;
    body.replace(body.find("\"created\""), 9, "\"" + action + "\"");
    body.replace(body.find("\"unresolved\""), 12, "\"" + status + "\"");
    return post("sentry", src, body, {{"Sentry-Hook-Resource", "issue"}});
  };
  EXPECT_EQ(accepted(issueAction("assigned", "unresolved")), 0);
  EXPECT_EQ(alert(src, "sentry:1170820242").count, 2);
  EXPECT_EQ(accepted(issueAction("archived", "ignored")), 1);
  EXPECT_EQ(alert(src, "sentry:1170820242").state, "resolved");
  EXPECT_EQ(accepted(issueAction("assigned", "ignored")), 0);
  EXPECT_EQ(count("alerts WHERE fingerprint = 'sentry:1170820242'"), 1);
  // An ignored issue that was never open opens nothing.
  std::string other = issue;
  other.replace(other.find("1170820242"), 10, "9999");
  other.replace(other.find("\"created\""), 9, "\"ignored\"");
  EXPECT_EQ(accepted(post("sentry", src, other)), 0);
  EXPECT_EQ(count("alerts WHERE fingerprint = 'sentry:9999'"), 0);

  // The legacy WebHooks plugin opens an incident too.
  const std::string legacy = R"({"id":"27379932","project":"project-slug",
    "project_name":"Project Name","project_slug":"project-slug","logger":null,"level":"error",
    "culprit":"raven.scripts.runner in main","message":"This is an example Python exception",
    "url":"https://sentry.io/organizations/org/issues/27379932/?referrer=webhooks_plugin",
    "triggering_rules":[],"event":{"event_id":"e1","level":"error","environment":"prod",
    "title":"This is an example Python exception","tags":[["level","error"]]}})";
  EXPECT_EQ(accepted(post("sentry", src, legacy)), 1);
  Alert plugin = alert(src, "sentry:27379932");
  EXPECT_EQ(plugin.state, "firing");
  EXPECT_EQ(plugin.service, "project-slug");
  EXPECT_EQ(plugin.environment, "prod");

  // An installation webhook, or any resource about no problem, creates
  // nothing and is answered so that Sentry keeps the integration.
  const std::int64_t before = count("alerts");
  EXPECT_EQ(accepted(post("sentry", src, R"({"action":"created","data":{"installation":
    {"app":{"uuid":"x","slug":"ravenly"},"organization":{"slug":"org"},"uuid":"i1"}},
    "installation":{"uuid":"i1"}})")),
            0);
  EXPECT_EQ(accepted(post("sentry", src, issue, {{"Sentry-Hook-Resource", "comment"}})), 0);
  EXPECT_EQ(count("alerts"), before);

  // A Sentry event at level debug pages as info rather than being refused.
  std::string debug = error;
  debug.replace(debug.find("1170820242"), 10, "555");
  debug.replace(debug.find("bb78c14"), 7, "dd00001");
  debug.replace(debug.find("\"level\":\"error\""), 15, "\"level\":\"debug\"");
  EXPECT_EQ(accepted(post("sentry", src, debug)), 1);
  EXPECT_EQ(alert(src, "sentry:555").severity, "info");
}

// Grafana's legacy alerting sends one rule's state, without `alerts`.
TEST_F(SenderTest, LegacyGrafanaAlertsFoldByRule) {
  SourceToken src = source("grafana");
  auto legacy = [](const std::string& state) {
    return R"({"dashboardId":1,"evalMatches":[{"value":100,"metric":"High value",
      "tags":null}],"imageUrl":"https://grafana.com/static/assets/img/blog/mixed_styles.png",
      "message":"Someone is testing the alert notification within Grafana.","orgId":0,
      "panelId":1,"ruleId":42,"ruleName":"Test notification","ruleUrl":"https://grafana.example.com/",
      "state":")" +
           state + R"(","tags":{"severity":"critical","service":"checkout"},
      "title":"[Alerting] Test notification"})";
  };
  for (std::string state : {"paused", "pending"}) {
    EXPECT_EQ(accepted(post("grafana", src, legacy(state))), 0) << state;
  }
  EXPECT_EQ(count("alerts"), 0);
  EXPECT_EQ(accepted(post("grafana", src, legacy("alerting"))), 1);
  EXPECT_EQ(accepted(post("grafana", src, legacy("no_data"))), 1);
  Alert firing = alert(src, "grafana:rule:42");
  EXPECT_EQ(firing.count, 2);
  EXPECT_EQ(firing.title, "Test notification");
  EXPECT_EQ(firing.severity, "critical");
  EXPECT_EQ(firing.service, "checkout");
  EXPECT_EQ(firing.links.at("source"), "https://grafana.example.com/");
  EXPECT_EQ(accepted(post("grafana", src, legacy("ok"))), 1);
  EXPECT_EQ(alert(src, "grafana:rule:42").state, "resolved");
  EXPECT_EQ(count("alerts"), 1);
  // Legacy bodies belong to Grafana only; an empty list still refuses.
  EXPECT_EQ(post("alertmanager", source("alertmanager"), legacy("alerting")).status, 400);
  EXPECT_EQ(post("grafana", src, R"({"status":"firing","alerts":[]})").error(),
            "Expected at least one alert");
}

// A resolution of what is already resolved (a comment Zabbix sends after
// the recovery, a repeated resolved notification) changes nothing: the
// resolution time that reports measure, the revision and the pages stay.
TEST_F(SenderTest, ARepeatedResolutionChangesNothing) {
  SourceToken src = source("zabbix");
  auto zabbix = [](const std::string& value, const std::string& delivery) {
    return R"({"event_value":")" + value + R"(","event_nseverity":"5","event_id":"1001",
      "delivery_id":")" +
           delivery + R"(","event_name":"High CPU on web1","host_name":"web1",
      "alert_message":"CPU at 99%","event_url":"https://zabbix.example.com/tr_events.php?eventid=1001"})";
  };
  accepted(post("zabbix", src, zabbix("1", "d1")));
  clock_.advance(10min);
  accepted(post("zabbix", src, zabbix("0", "d2")));
  const Alert first = alert(src, "zabbix:1001");
  ASSERT_EQ(first.state, "resolved");
  const std::int64_t deliveries = count("deliveries");
  const std::int64_t timeline = count("timeline WHERE kind <> 'ignored'");

  clock_.advance(10min);
  HttpResponse again = post("zabbix", src, zabbix("0", "d3"));  // a comment after recovery
  EXPECT_EQ(accepted(again), 1);
  EXPECT_EQ(again.json().at("events").at(0).at("revision").as_int64(), first.revision);
  const Alert after = alert(src, "zabbix:1001");
  EXPECT_EQ(after.resolved_at, first.resolved_at);
  EXPECT_EQ(after.revision, first.revision);
  EXPECT_EQ(after.count, first.count);
  EXPECT_EQ(count("deliveries"), deliveries);
  EXPECT_EQ(count("timeline WHERE kind <> 'ignored'"), timeline);
  EXPECT_EQ(sql("SELECT detail FROM timeline WHERE kind = 'ignored'").text(0, 0),
            "Alert is already resolved");
  EXPECT_EQ(count("events WHERE event_id = 'd3'"), 1) << "the event id is recorded";
}

// A sender on a legacy encoding still pages; links are kept as written.
TEST_F(SenderTest, LegacyEncodingsAndLinksAsPeopleWriteThem) {
  SourceToken src = source("alertmanager");
  // "Диск" in CP1251 and "é" in Latin-1: bytes that are not UTF-8.
  const std::string body =
      "{\"alerts\":[{\"status\":\"firing\",\"fingerprint\":\"enc\","
      "\"labels\":{\"alertname\":\"\xc4\xe8\xf1\xea caf\xe9\"},"
      "\"annotations\":{\"runbook_url\":\"https://wiki.example.ru/"
      "Регламент/База данных\"},"
      "\"dashboardURL\":\"https://grafana.example.com/d/x?var-host={a|b}\"}]}";
  EXPECT_EQ(accepted(post("alertmanager", src, body)), 1);
  Alert a = alert(src, "enc");
  EXPECT_NE(a.title.find("\xEF\xBF\xBD"), std::string::npos) << a.title;
  EXPECT_NE(a.title.find("caf"), std::string::npos);
  EXPECT_EQ(a.links.at("runbook"), "https://wiki.example.ru/Регламент/База данных");
  EXPECT_EQ(a.links.at("dashboard"), "https://grafana.example.com/d/x?var-host={a|b}");

  // The JSON API keeps refusing bodies that are not UTF-8.
  HttpResponse bad =
      server_->client().post("/v1/sources", "{\"name\":\"caf\xe9\",\"kind\":\"generic\"}",
                             {{"Authorization", "Bearer " + admin_}});
  EXPECT_EQ(bad.status, 400);
}

// The token may come in the Authorization header with an empty path
// segment, and a refused request is counted under its reason.
TEST_F(SenderTest, AnEmptyTokenSegmentTakesTheHeaderAndRefusalsAreCounted) {
  SourceToken src = source("generic");
  HttpResponse r = server_->client().post("/v1/integrations/generic/", R"({"title":"Disk full"})",
                                          {{"Authorization", "Bearer " + src.token}});
  EXPECT_EQ(accepted(r), 1);

  post("generic", {"", "src_unknown"}, R"({"title":"x"})");
  post("alertmanager", src, R"({"alerts":[{}]})");
  post("generic", src, R"({"title":"x","severity":"bogus"})");
  post("generic", src, R"({"title":)");
  std::string text = server_->app().metrics().exposition();
  for (const char* line : {
           R"(ravenly_intake_refusals_total{kind="generic",reason="unknown_token"} 1)",
           R"(ravenly_intake_refusals_total{kind="alertmanager",reason="kind_mismatch"} 1)",
           R"(ravenly_intake_refusals_total{kind="generic",reason="invalid_event"} 1)",
           R"(ravenly_intake_refusals_total{kind="generic",reason="bad_json"} 1)",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

// During a storm one source's events queue on its lock for longer than the
// lock timeout meant for people's actions; they wait within their request's
// deadline instead of failing with 503.
TEST(IntakeSourceLock, AnEventWaitsForItsSourceLockPastTheLockTimeout) {
  RAVENLY_REQUIRE_DATABASE();
  test::TestApp app([](Config& c) { c.databaseURL += "&pool_lock_timeout=100ms"; });
  auto client = app.client();
  std::string admin = test::setUpInstallation(client).token;
  auto created = expect(201, client.post("/v1/sources", R"({"name":"Busy","kind":"generic"})",
                                         {{"Authorization", "Bearer " + admin}}))
                     .json();
  const std::string id = str(created.at("source").at("id"));
  const std::string token = str(created.at("token"));

  db::Tx hold(app.pool(), Context());
  hold.exec("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", id);
  HttpResponse waited;
  std::jthread sender([&] {
    waited = app.client().post("/v1/events", R"({"title":"Disk full"})",
                               {{"Authorization", "Bearer " + token}});
  });
  auto waiting = [&] {
    return app.pool()
               .exec(Context(),
                     "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted")
               .int64(0, 0) > 0;
  };
  for (int i = 0; i < 400 && !waiting(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(waiting());
  // Well past the 100 ms lock timeout of every connection.
  std::this_thread::sleep_for(400ms);
  hold.commit();
  sender.join();
  EXPECT_EQ(waited.status, 202) << waited.body;
}

// Refusals are logged for operators, never with the token; refusals that
// name no source at most once per client and minute.
TEST(IntakeRefusalLog, EveryRefusalIsLoggedWithoutItsToken) {
  RAVENLY_REQUIRE_DATABASE();
  test::TestDatabase database;
  const unsigned short port = test::freePort();
  const std::string bootstrap = "refusal-log-bootstrap";
  test::ChildProcess server({{"DATABASE_URL", database.url()},
                             {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)},
                             {"BOOTSTRAP_TOKEN", bootstrap},
                             {"WEB_DIR", RAVENLY_SOURCE_DIR "/web/dist"},
                             {"PATH", "/usr/bin:/bin"}});
  ASSERT_TRUE(server.waitForLine("Ravenly listening", 20s));
  test::HttpClient client(port);
  for (int i = 0; i < 200; ++i) {
    try {
      if (client.get("/readyz").status == 200) break;
    } catch (const std::exception&) {  // not listening yet
    }
    std::this_thread::sleep_for(50ms);
  }
  std::string admin = test::setUpInstallation(client, {.bootstrapToken = bootstrap}).token;
  auto created = expect(201, client.post("/v1/sources", R"({"name":"AM","kind":"alertmanager"})",
                                         {{"Authorization", "Bearer " + admin}}))
                     .json();
  const std::string id = str(created.at("source").at("id"));
  const std::string token = str(created.at("token"));

  EXPECT_EQ(client.post("/v1/integrations/alertmanager/" + token, R"({"alerts":[]})").status, 400);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(client.post("/v1/integrations/generic/src_wrong" + std::to_string(i), "{}").status,
              401);
  }
  auto refused = server.waitForLine("\"reason\":\"bad_format\"", 5s);
  ASSERT_TRUE(refused);
  auto line = json::parse(*refused).as_object();
  EXPECT_EQ(str(line.at("level")), "WARN");
  EXPECT_EQ(str(line.at("msg")), "intake refused");
  EXPECT_EQ(str(line.at("source")), id);
  EXPECT_EQ(str(line.at("kind")), "alertmanager");
  EXPECT_EQ(str(line.at("error")), "Expected at least one alert");
  ASSERT_TRUE(server.waitForLine("\"reason\":\"unknown_token\"", 5s));
  server.signal(SIGTERM);
  server.wait(20s);
  int unknown = 0;
  for (const auto& l : server.lines()) {
    EXPECT_EQ(l.find(token), std::string::npos) << l;
    EXPECT_EQ(l.find("src_wrong"), std::string::npos) << l;
    unknown += l.find("unknown_token") != std::string::npos;
  }
  EXPECT_EQ(unknown, 1) << "one line per client and minute";
}

}  // namespace
}  // namespace ravenly
