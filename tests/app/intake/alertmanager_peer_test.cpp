// The real Prometheus Alertmanager as the sender: it runs on loopback with a
// webhook receiver pointing at the intake URL of an alertmanager source, the
// test posts alerts into its API v2, and the incidents are opened,
// deduplicated and resolved from the webhooks Alertmanager itself sends
// (firing alerts arrive with its zero endsAt).
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "core/json.h"
#include "support/api.h"
#include "support/external_process.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace ravenly {
namespace {

using namespace std::chrono_literals;
using test::HttpResponse;
using test::str;
using test::TempDir;
using test::TestApp;

constexpr const char* kAlertmanager = "/usr/bin/prometheus-alertmanager";

class AlertmanagerPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RAVENLY_REQUIRE_DATABASE();
    server_ = std::make_unique<TestApp>();
    test::HttpClient admin(server_->port());
    admin.setBearer(test::setUpInstallation(admin).token);
    auto created = admin.post("/v1/sources", R"({"name":"Alertmanager","kind":"alertmanager"})");
    ASSERT_EQ(created.status, 201) << created.body;
    sourceId_ = str(created.json().at("source").at("id"));
    std::string intake =
        server_->baseURL() + "/v1/integrations/alertmanager/" + str(created.json().at("token"));

    // Short intervals: the defaults wait 30 s before the first notification
    // and 5 min between them.
    std::ofstream(dir_.path() / "alertmanager.yml") << R"(route:
  receiver: ravenly
  group_by: ['alertname']
  group_wait: 1s
  group_interval: 1s
  repeat_interval: 2s
receivers:
  - name: ravenly
    webhook_configs:
      - url: ')" << intake << R"('
        send_resolved: true
)";
    amPort_ = test::freePort();
    alertmanager_ = std::make_unique<test::ExternalProcess>(
        kAlertmanager,
        std::vector<std::string>{
            "--config.file=" + (dir_.path() / "alertmanager.yml").string(),
            "--storage.path=" + (dir_.path() / "data").string(),
            "--web.listen-address=127.0.0.1:" + std::to_string(amPort_),
            "--cluster.listen-address=",
            "--log.level=warn",
        },
        (dir_.path() / "alertmanager.log").string());
    ASSERT_TRUE(waitFor(30s, [&] {
      if (alertmanager_->exited()) return true;
      try {
        return test::HttpClient(amPort_).get("/-/ready").status == 200;
      } catch (const std::exception&) {
        return false;  // not listening yet
      }
    }));
    ASSERT_FALSE(alertmanager_->exited()) << alertmanager_->output();
  }

  void TearDown() override {
    if (alertmanager_) {
      if (HasFailure()) ADD_FAILURE() << "alertmanager output:\n" << alertmanager_->output();
      alertmanager_->stop();
    }
  }

  // Polls `done` until it holds or `limit` passes.
  static bool waitFor(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  void postAlert(const std::string& instance, const std::string& startsAt,
                 const std::string& endsAt = {}) {
    json::object alert{{"labels", json::object{{"alertname", "DiskFull"},
                                               {"instance", instance},
                                               {"severity", "critical"},
                                               {"service", "storage"}}},
                       {"annotations", json::object{{"summary", "Disk full on " + instance}}},
                       {"startsAt", startsAt},
                       {"generatorURL", "https://prometheus.example/graph?g0.expr=disk"}};
    if (!endsAt.empty()) alert["endsAt"] = endsAt;
    HttpResponse r =
        test::HttpClient(amPort_).post("/api/v2/alerts", json::serialize(json::array{alert}),
                                       {{"Content-Type", "application/json"}});
    ASSERT_EQ(r.status, 200) << r.body;
  }

  template <class... Args>
  db::Result sql(std::string_view query, const Args&... args) {
    return server_->pool().exec(Context(), query, args...);
  }

  // The alerts of one instance: {id, state, count, resolved_at or ""}.
  struct Incident {
    std::string id, state;
    std::int64_t count = 0;
    std::string resolvedAt;
    std::string fingerprint;
  };
  std::vector<Incident> incidents(const std::string& instance) {
    auto rows =
        sql("SELECT id, state, (data->>'count')::bigint, coalesce(data->>'resolved_at', ''), "
            "fingerprint FROM alerts WHERE source_id = $1 AND data->'labels'->>'instance' = $2 "
            "ORDER BY created_at",
            sourceId_, instance);
    std::vector<Incident> out;
    for (int i = 0; i < rows.rows(); ++i) {
      out.push_back(
          {rows.text(i, 0), rows.text(i, 1), rows.int64(i, 2), rows.text(i, 3), rows.text(i, 4)});
    }
    return out;
  }

  TempDir dir_;
  std::unique_ptr<TestApp> server_;
  std::string sourceId_;
  unsigned short amPort_ = 0;
  std::unique_ptr<test::ExternalProcess> alertmanager_;
};

TEST_F(AlertmanagerPeerTest, IncidentsFollowTheWebhooksAlertmanagerSends) {
  std::string startsAt =
      formatTime(std::chrono::floor<std::chrono::seconds>(ravenly::now()) - 1min);
  postAlert("db1", startsAt);
  postAlert("db2", startsAt);

  // Opened: one incident per alert of the group, firing, with no end time
  // (the webhook carries the zero endsAt of an alert that has not ended).
  ASSERT_TRUE(
      waitFor(30s, [&] { return incidents("db1").size() == 1 && incidents("db2").size() == 1; }));
  Incident db1 = incidents("db1")[0];
  EXPECT_EQ(db1.state, "firing");
  EXPECT_EQ(db1.resolvedAt, "");
  auto doc = sql("SELECT data FROM alerts WHERE id = $1", db1.id).json(0, 0);
  EXPECT_EQ(str(doc.at("title")), "Disk full on db1");
  EXPECT_EQ(str(doc.at("severity")), "critical");
  EXPECT_EQ(str(doc.at("service")), "storage");
  EXPECT_EQ(str(doc.at("starts_at")), startsAt);
  EXPECT_EQ(str(doc.at("links").at("source")), "https://prometheus.example/graph?g0.expr=disk");
  EXPECT_FALSE(str(doc.at("group_key")).empty());

  // Deduplicated: Alertmanager repeats the notification; the incident grows
  // its count instead of opening another.
  ASSERT_TRUE(waitFor(30s, [&] { return incidents("db1").at(0).count >= 2; }));
  EXPECT_EQ(incidents("db1").size(), 1u);
  EXPECT_EQ(incidents("db1")[0].id, db1.id);
  EXPECT_EQ(
      sql("SELECT count(*) FROM timeline WHERE alert_id = $1 AND kind = 'deduplicated'", db1.id)
              .int64(0, 0) >= 1,
      true);

  // Resolved: the alert ends at Alertmanager, whose resolved notification
  // closes the incident at the end time it carries.
  std::string endsAt = formatTime(std::chrono::floor<std::chrono::seconds>(ravenly::now()) - 1s);
  postAlert("db1", startsAt, endsAt);
  ASSERT_TRUE(waitFor(30s, [&] { return incidents("db1").at(0).state == "resolved"; }));
  Incident closed = incidents("db1")[0];
  EXPECT_EQ(closed.id, db1.id);
  EXPECT_EQ(closed.resolvedAt, endsAt);
  EXPECT_EQ(sql("SELECT data->>'resolution_origin' FROM alerts WHERE id = $1", db1.id).text(0, 0),
            "source");
  // The other alert of the group is untouched by the resolution.
  EXPECT_EQ(incidents("db2").size(), 1u);
  EXPECT_EQ(incidents("db2")[0].state, "firing");
  EXPECT_NE(incidents("db2")[0].fingerprint, db1.fingerprint);
  EXPECT_EQ(sql("SELECT count(*) FROM alerts").int64(0, 0), 2);
}

}  // namespace
}  // namespace ravenly
