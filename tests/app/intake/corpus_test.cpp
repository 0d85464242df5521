// Real bodies, as the tools send them (corpus/, where README.md says where
// each one comes from), posted in order to a real server: one table per
// format, each row a body and the incidents it leaves behind.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/api.h"
#include "support/database.h"
#include "support/test_app.h"

namespace ravenly {
namespace {

using test::expect;
using test::str;

// What an incident is after a body; an empty title or a zero count is not
// checked.
struct Incident {
  std::string state;
  std::string severity;
  std::string title;
  std::int64_t count = 0;
};

struct Body {
  std::string file;      // in corpus/
  std::string resource;  // Sentry's Sentry-Hook-Resource header; empty: none
  std::int64_t accepted;
  std::size_t incidents;                    // of the source, after this body
  std::map<std::string, Incident> changed;  // by fingerprint
};

std::string corpusFile(const std::string& name) {
  std::ifstream in(RAVENLY_SOURCE_DIR "/tests/app/intake/corpus/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("no corpus file " + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class CorpusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RAVENLY_REQUIRE_DATABASE();
    app_ = std::make_unique<test::TestApp>();
    auto client = app_->client();
    admin_ = test::setUpInstallation(client).token;
  }

  // Posts each body to a new source of `kind` and checks what it leaves.
  void replay(const std::string& kind, const std::vector<Body>& bodies) {
    auto created = expect(201, app_->client().post(
                                   "/v1/sources",
                                   json::serialize(json::object{{"name", kind}, {"kind", kind}}),
                                   {{"Authorization", "Bearer " + admin_}}))
                       .json();
    const std::string sourceId = str(created.at("source").at("id"));
    const std::string intake = "/v1/integrations/" + kind + "/" + str(created.at("token"));
    for (const Body& body : bodies) {
      SCOPED_TRACE(body.file);
      std::map<std::string, std::string> headers;
      if (!body.resource.empty()) headers["Sentry-Hook-Resource"] = body.resource;
      auto answer = app_->client().post(intake, corpusFile(body.file), headers);
      ASSERT_EQ(answer.status, 202) << answer.body;
      EXPECT_EQ(answer.json().at("accepted").as_int64(), body.accepted);

      auto now = incidents(sourceId);
      EXPECT_EQ(now.size(), body.incidents);
      for (const auto& [fingerprint, want] : body.changed) {
        SCOPED_TRACE(fingerprint);
        auto found = now.find(fingerprint);
        ASSERT_NE(found, now.end());
        const Incident& got = found->second;
        EXPECT_EQ(got.state, want.state);
        EXPECT_EQ(got.severity, want.severity);
        if (!want.title.empty()) {
          EXPECT_EQ(got.title, want.title);
        }
        if (want.count != 0) {
          EXPECT_EQ(got.count, want.count);
        }
      }
    }
  }

 private:
  // The newest incident of each fingerprint of the source.
  std::map<std::string, Incident> incidents(const std::string& sourceId) {
    auto rows = app_->pool().exec(
        Context(),
        "SELECT fingerprint, state, data->>'severity', data->>'title', (data->>'count')::bigint "
        "FROM alerts WHERE source_id = $1 ORDER BY created_at, id",
        sourceId);
    std::map<std::string, Incident> out;
    for (int i = 0; i < rows.rows(); ++i) {
      out[rows.text(i, 0)] = {rows.text(i, 1), rows.text(i, 2), rows.text(i, 3), rows.int64(i, 4)};
    }
    return out;
  }

  std::unique_ptr<test::TestApp> app_;
  std::string admin_;
};

// Captured from Prometheus Alertmanager 0.25: a group of two firing, then
// one of them resolved beside the other still firing, then the other.
TEST_F(CorpusTest, Alertmanager) {
  replay("alertmanager",
         {
             {"alertmanager-0.25-firing.json",
              "",
              2,
              2,
              {{"4340104ede8129f1", {"firing", "critical", "Error rate above 5% on api-1:8080"}},
               {"b1e13ccef9c0ae89", {"firing", "warning", "Error rate above 5% on api-2:8080"}}}},
             {"alertmanager-0.25-one-resolved.json",
              "",
              2,
              2,
              {{"4340104ede8129f1", {"resolved", "critical"}},
               {"b1e13ccef9c0ae89", {"firing", "warning", "", 2}}}},
             {"alertmanager-0.25-resolved.json",
              "",
              1,
              2,
              {{"b1e13ccef9c0ae89", {"resolved", "warning"}}}},
         });
}

// Grafana 9, 11 and 13 unified alerting (9 and 11 describe the same two
// alerts, which fold), then legacy alerting, which folds by rule.
TEST_F(CorpusTest, Grafana) {
  replay(
      "grafana",
      {
          {"grafana-9-firing.json",
           "",
           2,
           2,
           {{"c6eadffa33fcdf37", {"firing", "warning", "This alert was triggered for zone us-1"}},
            {"bc97ff14869b13e3", {"firing", "warning", "This alert was triggered for zone eu-1"}}}},
          {"grafana-11-firing.json",
           "",
           2,
           2,
           {{"c6eadffa33fcdf37", {"firing", "warning", "", 2}}}},
          {"grafana-11-resolved.json",
           "",
           1,
           2,
           {{"c6eadffa33fcdf37", {"resolved", "warning"}},
            {"bc97ff14869b13e3", {"firing", "warning"}}}},
          // No summary, no start time: the alert's name, and now.
          {"grafana-13-firing.json",
           "",
           2,
           4,
           {{"fac0861a85de433a", {"firing", "warning", "alert1"}},
            {"fab6861a85d5eeb5", {"firing", "warning", "alert1"}}}},
          {"grafana-legacy-alerting.json",
           "",
           1,
           5,
           {{"grafana:rule:1", {"firing", "warning", "Panel Title alert"}}}},
          {"grafana-legacy-paused.json", "", 0, 5, {{"grafana:rule:1", {"firing", "warning"}}}},
          {"grafana-legacy-ok.json", "", 1, 5, {{"grafana:rule:1", {"resolved", "warning"}}}},
      });
}

// Sentry's integration platform webhooks with their resource header, then
// the legacy WebHooks plugin, which sends none.
TEST_F(CorpusTest, Sentry) {
  const std::string issue = "sentry:1170820242";
  const std::string metric = "sentry:metric:7";
  replay(
      "sentry",
      {
          {"sentry-issue-created.json",
           "issue",
           1,
           1,
           {{issue, {"firing", "warning", "ReferenceError: blooopy is not defined", 1}}}},
          {"sentry-error.json", "error", 1, 1, {{issue, {"firing", "warning", "", 2}}}},
          {"sentry-issue-assigned.json", "issue", 0, 1, {{issue, {"firing", "warning", "", 2}}}},
          {"sentry-issue-archived.json", "issue", 1, 1, {{issue, {"resolved", "warning"}}}},
          {"sentry-issue-resolved.json", "issue", 1, 1, {{issue, {"resolved", "warning"}}}},
          {"sentry-event-alert.json",
           "event_alert",
           1,
           2,
           {{"sentry:1117540176", {"firing", "warning", "ReferenceError: heck is not defined"}}}},
          {"sentry-metric-alert-warning.json",
           "metric_alert",
           1,
           3,
           {{metric, {"firing", "warning", "Too many errors"}}}},
          {"sentry-metric-alert-critical.json",
           "metric_alert",
           1,
           3,
           {{metric, {"firing", "critical"}}}},
          {"sentry-metric-alert-resolved.json",
           "metric_alert",
           1,
           3,
           {{metric, {"resolved", "critical"}}}},
          {"sentry-installation.json", "installation", 0, 3, {}},
          {"sentry-webhooks-plugin.json",
           "",
           1,
           4,
           {{"sentry:1385042923", {"firing", "warning", "ReferenceError: hello is not defined"}}}},
      });
}

// What Ravenly's Zabbix media type sends for one problem: raised to
// Disaster, recovered, and commented on after the recovery.
TEST_F(CorpusTest, Zabbix) {
  const std::string problem = "zabbix:8301";
  replay("zabbix",
         {
             {"zabbix-problem.json",
              "",
              1,
              1,
              {{problem, {"firing", "warning", "High CPU utilization on web-01", 1}}}},
             {"zabbix-update-disaster.json", "", 1, 1, {{problem, {"firing", "critical", "", 2}}}},
             {"zabbix-recovery.json", "", 1, 1, {{problem, {"resolved", "critical", "", 3}}}},
             {"zabbix-comment-after-recovery.json",
              "",
              1,
              1,
              {{problem, {"resolved", "critical", "", 3}}}},
         });
}

}  // namespace
}  // namespace ravenly
