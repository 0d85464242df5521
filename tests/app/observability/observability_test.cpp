// The server's own metrics: API requests counted by route pattern (never by
// raw path), the pool gauges, the counters other subsystems report, the
// listener apart from the public port, and a real Prometheus server
// scraping it on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

#include "app/api/service.h"
#include "app/observability/metrics_listener.h"
#include "app/observability/server_metrics.h"
#include "support/external_process.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace ravenly {
namespace {

using test::HttpClient;
using test::TempDir;
using test::TestApp;
namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// `promtool check metrics` on the text: 0 when it finds nothing wrong.
int promtoolCheck(const std::string& exposition, const TempDir& dir) {
  fs::path file = dir.path() / "scrape.txt";
  std::ofstream(file) << exposition;
  std::string command = "promtool check metrics < " + file.string() + " > " +
                        (dir.path() / "promtool.txt").string() + " 2>&1";
  return WEXITSTATUS(std::system(command.c_str()));
}

// Records what the API service reports.
struct RecordingObserver final : RequestObserver {
  void requestAnswered(std::string_view route, int status, std::chrono::nanoseconds) override {
    seen.emplace_back(std::string(route), status);
  }
  std::vector<std::pair<std::string, int>> seen;
};

// What the server hands an endpoint that answers later.
struct HeldAnswer final : http::PendingAnswer {
  void after(std::chrono::milliseconds, std::function<void()>) override {}
  bool work(std::function<void()>) override { return true; }
  void finish(http::Response response) override { given = std::move(response); }
  std::optional<http::Response> given;
};

TEST(RequestObserverTest, SeesEveryAnswerUnderItsPatternAndLaterOnesWhenGiven) {
  ApiService service;
  RecordingObserver observer;
  service.setObserver(&observer);
  std::shared_ptr<http::PendingAnswer> later;
  service.router().add("GET /v1/wait/{id}",
                       [&](http::Request&, http::Response& res) { later = res.defer(); });
  service.router().add("GET /v1/now",
                       [](http::Request&, http::Response& res) { res.write(204, "", ""); });
  service.router().add("GET /v1/broken",
                       [](http::Request&, http::Response&) { throw std::runtime_error("bug"); });
  auto serve = [&](const std::string& path, std::shared_ptr<HeldAnswer> held = nullptr) {
    http::Request req;
    req.method = "GET";
    req.path = path;
    req.target = path;
    http::Response res;
    if (held) res.deferrer = [held] { return held; };
    service.plan(req);
    service.serve(req, res);
  };

  auto held = std::make_shared<HeldAnswer>();
  serve("/v1/wait/dev_123", held);
  EXPECT_TRUE(observer.seen.empty());
  http::Response answer;
  answer.write(200, "application/json", "{}");
  later->finish(std::move(answer));
  ASSERT_TRUE(held->given);
  EXPECT_EQ(held->given->status, 200);

  serve("/v1/now");
  serve("/v1/broken");
  serve("/v1/nothing/here");
  using Seen = std::vector<std::pair<std::string, int>>;
  EXPECT_EQ(
      observer.seen,
      (Seen{{"GET /v1/wait/{id}", 200}, {"GET /v1/now", 204}, {"GET /v1/broken", 500}, {"", 404}}));
}

class ObservabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RAVENLY_REQUIRE_DATABASE();
    server_ = std::make_unique<TestApp>();
    listener_ = std::make_unique<MetricsListener>("127.0.0.1:0", server_->app().metrics());
    listener_->listen();
    listener_->start();
  }
  void TearDown() override {
    if (listener_) listener_->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }

  std::string scrape() {
    auto r = HttpClient(listener_->port()).get("/metrics");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), kExpositionContentType);
    return r.body;
  }

  std::unique_ptr<TestApp> server_;
  std::unique_ptr<MetricsListener> listener_;
};

TEST_F(ObservabilityTest, RequestsAreCountedByRoutePatternNeverByPath) {
  auto api = server_->client();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(api.get("/v1/status").status, 200);
  EXPECT_EQ(api.post("/v1/sources/srcid_secret123/rotate", "{}").status, 401);
  EXPECT_EQ(api.get("/v1/no/such/path-xyz").status, 404);

  std::string text = scrape();
  EXPECT_TRUE(
      contains(text, "ravenly_http_requests_total{route=\"GET /v1/status\",status=\"200\"} 3"))
      << text;
  EXPECT_TRUE(contains(
      text,
      "ravenly_http_requests_total{route=\"POST /v1/sources/{id}/rotate\",status=\"401\"} 1"));
  EXPECT_TRUE(
      contains(text, "ravenly_http_request_duration_seconds_count{route=\"GET /v1/status\"} 3"));
  EXPECT_FALSE(contains(text, "srcid_secret123"));
  EXPECT_FALSE(contains(text, "path-xyz"));
  EXPECT_TRUE(std::regex_search(text, std::regex("\nravenly_db_pool_connections_max [1-9]")));
  EXPECT_TRUE(std::regex_search(text, std::regex("\nravenly_db_pool_connections_open [1-9]")));
  EXPECT_TRUE(contains(text, "ravenly_db_pool_waiters 0"));
  EXPECT_TRUE(contains(text, "ravenly_websocket_devices 0"));

  TempDir dir;
  if (std::system("command -v promtool > /dev/null 2>&1") == 0) {
    EXPECT_EQ(promtoolCheck(text, dir), 0) << text;
  }
}

TEST_F(ObservabilityTest, TheListenerServesOnlyMetricsAndThePublicPortNone) {
  HttpClient scraper(listener_->port());
  EXPECT_EQ(scraper.get("/").status, 404);
  EXPECT_EQ(scraper.get("/v1/status").status, 404);
  EXPECT_EQ(scraper.post("/metrics", "").status, 405);
  auto publicPort = server_->client().get("/metrics");
  EXPECT_FALSE(contains(publicPort.body, "ravenly_http_requests_total"));
}

TEST_F(ObservabilityTest, CountersOfOtherSubsystemsStayBounded) {
  ServerMetrics& metrics = server_->app().metrics();
  metrics.eventAccepted("generic");
  metrics.eventAccepted("generic");
  metrics.intakeRefused("zabbix", IntakeRefusal::InvalidEvent);
  metrics.intakeRefused("made-up-kind-1", IntakeRefusal::UnknownToken);
  metrics.intakeRefused("made-up-kind-2", IntakeRefusal::UnknownToken);
  metrics.deliveryHandedOver(DeliveryChannel::APNs);
  metrics.deliveryHandedOver(DeliveryChannel::Voice);
  metrics.watchWebSocketDevices([] { return std::size_t{1}; });
  metrics.workerCycleCompleted(std::chrono::milliseconds(250),
                               Time(std::chrono::seconds(1'800'000'000)));

  std::string text = scrape();
  for (const char* line : {
           "ravenly_intake_events_total{kind=\"generic\",outcome=\"accepted\"} 2",
           "ravenly_intake_events_total{kind=\"zabbix\",outcome=\"refused\"} 1",
           "ravenly_intake_events_total{kind=\"other\",outcome=\"refused\"} 2",
           "ravenly_intake_events_total{kind=\"sentry\",outcome=\"accepted\"} 0",
           "ravenly_intake_refusals_total{kind=\"zabbix\",reason=\"invalid_event\"} 1",
           "ravenly_intake_refusals_total{kind=\"other\",reason=\"unknown_token\"} 2",
           "ravenly_intake_refusals_total{kind=\"grafana\",reason=\"too_large\"} 0",
           "ravenly_deliveries_handed_over_total{channel=\"apns\"} 1",
           "ravenly_deliveries_handed_over_total{channel=\"voice\"} 1",
           "ravenly_deliveries_handed_over_total{channel=\"websocket\"} 0",
           "ravenly_websocket_devices 1",
           "ravenly_worker_cycle_duration_seconds_count 1",
           "ravenly_worker_cycle_duration_seconds_sum 0.25",
           "ravenly_worker_last_cycle_timestamp_seconds 1800000000",
       }) {
    EXPECT_TRUE(contains(text, line)) << line << "\n" << text;
  }
  EXPECT_FALSE(contains(text, "made-up-kind"));
}

// A real Prometheus server on loopback scrapes the listener; its query API
// then shows a counter that requests moved.
TEST_F(ObservabilityTest, PrometheusScrapesTheListener) {
  const char* binary = "/usr/bin/prometheus";
  if (access(binary, X_OK) != 0) GTEST_SKIP() << "prometheus is not installed (scripts/deps.sh)";
  auto api = server_->client();
  for (int i = 0; i < 2; ++i) ASSERT_EQ(api.get("/v1/status").status, 200);

  TempDir dir;
  unsigned short port = test::freePort();
  std::ofstream(dir.path() / "prometheus.yml")
      << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
      << "scrape_configs:\n  - job_name: ravenly\n    static_configs:\n"
      << "      - targets: ['127.0.0.1:" << listener_->port() << "']\n";
  test::ExternalProcess prometheus(
      binary,
      {"--config.file=" + (dir.path() / "prometheus.yml").string(),
       "--storage.tsdb.path=" + (dir.path() / "data").string(),
       "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"},
      (dir.path() / "prometheus.log").string());

  // Polls the query API until the scraped value shows up; bounded.
  const std::string query =
      "/api/v1/query?query=ravenly_http_requests_total%7Broute%3D%22GET%20%2Fv1%2Fstatus%22%2C"
      "status%3D%22200%22%7D";
  std::string value;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (value.empty() && std::chrono::steady_clock::now() < deadline) {
    if (prometheus.exited()) break;
    try {
      auto r = HttpClient(port).get(query);
      if (r.status == 200) {
        auto result = r.json().at("data").at("result").as_array();
        if (!result.empty()) value = result[0].at("value").at(1).as_string();
      }
    } catch (const std::exception&) {
      // Not listening yet.
    }
    if (value.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_FALSE(value.empty()) << "Prometheus never showed the counter:\n" << prometheus.output();
  EXPECT_EQ(value, "2");
  prometheus.stop();
}

}  // namespace
}  // namespace ravenly
