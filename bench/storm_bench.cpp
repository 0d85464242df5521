// An event storm: 10,000 alerts posted as Alertmanager notifications of 500
// alerts each, from 4 sources at once over 4 keep-alive connections, as four
// Alertmanagers would send them in an outage. Reports the time until every
// notification is answered 202, and events per second. While the storm
// runs, another sender posts a critical alert every 200 ms to a source whose
// rule pages one responder with one connected device WebSocket; reports the
// time from each post to its delivery on that socket (p50, p99), beside the
// same measure taken before the storm.
//
// The real App and server (with its worker loop) run in this process on
// 127.0.0.1, over a fresh database cloned on the PostgreSQL of
//   RAVENLY_TEST_DATABASE_URL=postgres://… storm_bench [GROUPS=20] [GROUP_SIZE=500] [SOURCES=4]
// Every request goes to loopback; the storm is bounded by its count and each
// request by a 60-second limit.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/ids.h"
#include "core/time.h"
#include "support/api.h"
#include "support/test_app.h"

namespace {

using namespace ravenly;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace json = boost::json;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

constexpr auto kProbePeriod = 200ms;
constexpr int kIdleProbes = 25;
// How long a page may take to reach the socket before it counts as lost.
constexpr auto kDeliveryLimit = 10s;

double milliseconds(Steady::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1,
                         static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// One Alertmanager 0.25 notification of `size` firing alerts of one group.
std::string notification(int group, int size, Time startsAt) {
  json::array alerts;
  alerts.reserve(static_cast<std::size_t>(size));
  for (int i = 0; i < size; ++i) {
    const std::string instance = "node-" + std::to_string(group) + "-" + std::to_string(i);
    alerts.push_back(json::object{
        {"status", "firing"},
        {"labels", json::object{{"alertname", "TargetDown"},
                                {"instance", instance + ":9100"},
                                {"job", "node"},
                                {"env", "production"},
                                {"severity", i % 2 == 0 ? "critical" : "warning"}}},
        {"annotations", json::object{{"summary", instance + " is down"},
                                     {"description", "The node exporter of " + instance +
                                                         " has not answered for 2 minutes."},
                                     {"runbook_url", "https://runbooks.example.com/target-down"}}},
        {"startsAt", formatTime(startsAt)},
        {"endsAt", "0001-01-01T00:00:00Z"},
        {"generatorURL", "https://prometheus.example.com/graph?g0.expr=up+%3D%3D+0"},
        {"fingerprint", hash(instance).substr(0, 16)}});
  }
  return json::serialize(json::object{
      {"receiver", "ravenly"},
      {"status", "firing"},
      {"alerts", std::move(alerts)},
      {"groupLabels", json::object{{"alertname", "TargetDown"}}},
      {"commonLabels", json::object{{"alertname", "TargetDown"}, {"job", "node"}}},
      {"commonAnnotations", json::object{}},
      {"externalURL", "http://alertmanager.example.com:9093"},
      {"version", "4"},
      {"groupKey", "{}:{alertname=\"TargetDown\", group=\"" + std::to_string(group) + "\"}"},
      {"truncatedAlerts", 0}});
}

// The device's WebSocket, read on a thread of its own: when each page first
// arrived, by alert id.
class DeviceSocket {
 public:
  DeviceSocket(unsigned short port, const std::string& token) : ws_(ioc_) {
    net::ip::tcp::endpoint server(net::ip::make_address("127.0.0.1"), port);
    ws_.next_layer().connect(server);
    ws_.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
      req.set(beast::http::field::authorization, "Bearer " + token);
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/v1/ws");
    reader_ = std::thread([this] { read(); });
  }
  ~DeviceSocket() {
    // Unblocks the reader's pending read.
    ::shutdown(ws_.next_layer().native_handle(), SHUT_RDWR);
    reader_.join();
  }

  std::optional<Steady::time_point> arrival(const std::string& alertId) {
    std::lock_guard lock(mutex_);
    auto found = arrivals_.find(alertId);
    if (found == arrivals_.end()) return std::nullopt;
    return found->second;
  }

 private:
  void read() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    while (!ec) {
      ws_.read(buffer, ec);
      if (ec) break;
      auto at = Steady::now();
      auto payload = json::parse(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      std::lock_guard lock(mutex_);
      arrivals_.emplace(std::string(payload.at("alert_id").as_string()), at);
    }
  }

  net::io_context ioc_;
  websocket::stream<net::ip::tcp::socket> ws_;
  std::thread reader_;
  std::mutex mutex_;  // guards arrivals_
  std::map<std::string, Steady::time_point> arrivals_;
};

// Posts a critical alert every kProbePeriod while `running` holds (or
// `count` times), and measures each one from its post to its arrival on the
// device's socket.
class Prober {
 public:
  Prober(unsigned short port, std::string token, DeviceSocket& device)
      : client_(port), token_(std::move(token)), device_(device) {}

  void probe(const std::function<bool(int)>& more) {
    for (int n = 0; more(n); ++n) {
      auto next = Steady::now() + kProbePeriod;
      json::object event{{"fingerprint", "probe-" + std::to_string(sent_++)},
                         {"title", "Checkout API is down"},
                         {"severity", "critical"},
                         {"service", "checkout"}};
      auto posted = Steady::now();
      try {
        auto answer = client_.post("/v1/events", json::serialize(event),
                                   {{"Authorization", "Bearer " + token_}});
        answers_.push_back(milliseconds(Steady::now() - posted));
        if (answer.status == 202) {
          pending_.emplace_back(
              std::string(answer.json().at("events").at(0).at("alert_id").as_string()), posted);
        } else {
          ++refused_;
        }
      } catch (const std::exception&) {
        ++refused_;
      }
      std::this_thread::sleep_until(next);
    }
  }

  struct Result {
    std::vector<double> latencies;
    std::vector<double> answers;
    int lost = 0;
    int refused = 0;
  };
  // Waits (bounded) for the pages still on their way and hands over what
  // was measured since the last call.
  Result collect() {
    Result result;
    for (const auto& [alertId, posted] : pending_) {
      std::optional<Steady::time_point> at;
      while (!(at = device_.arrival(alertId)) && Steady::now() - posted < kDeliveryLimit) {
        std::this_thread::sleep_for(1ms);
      }
      if (at) {
        result.latencies.push_back(milliseconds(*at - posted));
      } else {
        ++result.lost;
      }
    }
    result.answers = std::move(answers_);
    result.refused = refused_;
    pending_.clear();
    answers_.clear();
    refused_ = 0;
    return result;
  }

 private:
  test::HttpClient client_;
  std::string token_;
  DeviceSocket& device_;
  int sent_ = 0;
  std::vector<std::pair<std::string, Steady::time_point>> pending_;
  std::vector<double> answers_;
  int refused_ = 0;
};

void report(const char* what, const Prober::Result& r) {
  std::printf(
      "  %-13s n=%zu  p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms  (lost %d, refused %d;"
      " post answered p50 %.1f ms, p99 %.1f ms)\n",
      what, r.latencies.size(), percentile(r.latencies, 0.5), percentile(r.latencies, 0.99),
      percentile(r.latencies, 1.0), r.lost, r.refused, percentile(r.answers, 0.5),
      percentile(r.answers, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  const int groups = argc > 1 ? std::atoi(argv[1]) : 20;
  const int groupSize = argc > 2 ? std::atoi(argv[2]) : 500;
  const int sources = argc > 3 ? std::atoi(argv[3]) : 4;
  if (groups < 1 || groups > 200 || groupSize < 1 || groupSize > 5000 || sources < 1 ||
      sources > 32 || std::getenv("RAVENLY_TEST_DATABASE_URL") == nullptr) {
    std::fprintf(stderr,
                 "usage: RAVENLY_TEST_DATABASE_URL=… storm_bench [GROUPS<=200] "
                 "[GROUP_SIZE<=5000] [SOURCES<=32]\n");
    return 2;
  }
  try {
    test::TestApp app;
    app.startWorker();
    const unsigned short port = app.port();
    auto sql = [&](std::string_view query, const auto&... args) {
      return app.pool().exec(Context(), query, args...);
    };
    test::HttpClient client(port);
    const std::string admin = test::setUpInstallation(client).token;
    const std::map<std::string, std::string> asAdmin{{"Authorization", "Bearer " + admin}};
    const std::string workspace = sql("SELECT id FROM workspaces").text(0, 0);

    // Two responders: one paged by the probe, with a connected phone; one
    // paged by the storm, with a phone that is not connected (its
    // deliveries are written and wait).
    const std::string deviceToken = "ses_storm_probe_device";
    sql("INSERT INTO users (id, workspace_id, email, name, role) VALUES "
        "('usr_storm_probe', $1, 'oncall@example.com', 'On call', 'responder'), "
        "('usr_storm_ops', $1, 'ops@example.com', 'Operations', 'responder')",
        workspace);
    sql("INSERT INTO devices (id, workspace_id, user_id, name) VALUES "
        "('dev_storm_probe', $1, 'usr_storm_probe', 'Phone'), "
        "('dev_storm_ops', $1, 'usr_storm_ops', 'Phone')",
        workspace);
    sql("INSERT INTO sessions (token_hash, workspace_id, user_id, device_id, expires_at) "
        "VALUES ($1, $2, 'usr_storm_probe', 'dev_storm_probe', now() + interval '1 day')",
        hash(deviceToken), workspace);

    auto source = [&](const std::string& name, const std::string& kind, const std::string& user) {
      auto created =
          test::expect(
              201,
              client.post("/v1/sources",
                          json::serialize(json::object{{"name", name}, {"kind", kind}}), asAdmin))
              .json();
      json::object rule{{"name", name},
                        {"enabled", true},
                        {"match", json::object{{"source_id", created.at("source").at("id")}}},
                        {"recipient_ids", json::array{json::value(user)}},
                        {"ack_timeout_seconds", 300}};
      test::expect(200, client.post("/v1/rules", json::serialize(rule), asAdmin));
      return test::str(created.at("token"));
    };
    std::vector<std::string> stormTokens;
    for (int s = 0; s < sources; ++s) {
      stormTokens.push_back(
          source("Alertmanager " + std::to_string(s + 1), "alertmanager", "usr_storm_ops"));
    }
    const std::string probeToken = source("Checkout probe", "generic", "usr_storm_probe");

    std::vector<std::string> bodies;
    const Time startsAt = std::chrono::floor<std::chrono::seconds>(ravenly::now()) - 2min;
    for (int g = 0; g < groups; ++g) bodies.push_back(notification(g, groupSize, startsAt));

    DeviceSocket device(port, deviceToken);
    Prober prober(port, probeToken, device);
    prober.probe([](int n) { return n < kIdleProbes; });
    Prober::Result idle = prober.collect();

    // The storm: source s posts groups s, s + sources, … one after another
    // on its own connection, all sources at once.
    std::atomic<bool> storming{true};
    std::atomic<int> answered202{0};
    std::vector<double> groupSeconds(static_cast<std::size_t>(groups), -1);
    std::vector<int> statuses(static_cast<std::size_t>(groups), 0);
    std::barrier start(sources + 1);
    Steady::time_point began;
    std::vector<std::jthread> senders;
    for (int s = 0; s < sources; ++s) {
      senders.emplace_back([&, s] {
        test::HttpClient connection(port);
        start.arrive_and_wait();
        for (int g = s; g < groups; g += sources) {
          auto posted = Steady::now();
          int status = 0;
          try {
            status = connection
                         .post("/v1/integrations/alertmanager/" +
                                   stormTokens[static_cast<std::size_t>(s)],
                               bodies[static_cast<std::size_t>(g)])
                         .status;
          } catch (const std::exception&) {
            status = 0;  // the connection failed; counted as not answered 202
          }
          statuses[static_cast<std::size_t>(g)] = status;
          groupSeconds[static_cast<std::size_t>(g)] =
              std::chrono::duration<double>(Steady::now() - posted).count();
          if (status == 202) ++answered202;
        }
      });
    }
    std::jthread probing([&] { prober.probe([&](int) { return storming.load(); }); });
    began = Steady::now();
    start.arrive_and_wait();
    for (auto& sender : senders) sender.join();
    const double stormSeconds = std::chrono::duration<double>(Steady::now() - began).count();
    storming = false;
    probing.join();
    Prober::Result during = prober.collect();

    const long events = static_cast<long>(groups) * groupSize;
    const std::int64_t incidents =
        sql("SELECT count(*) FROM alerts WHERE fingerprint NOT LIKE 'probe-%'").int64(0, 0);
    std::vector<double> perGroup;
    for (double seconds : groupSeconds) {
      if (seconds >= 0) perGroup.push_back(seconds);
    }
    std::printf(
        "storm: %ld alerts as %d Alertmanager notifications of %d, from %d sources over %d"
        " keep-alive connections; %u cores; PostgreSQL fsync %s\n",
        events, groups, groupSize, sources, sources, std::thread::hardware_concurrency(),
        sql("SHOW fsync").text(0, 0).c_str());
    std::printf(
        "  answered 202: %d of %d notifications; every one answered after %.2f s:"
        " %.0f events/s\n",
        answered202.load(), groups, stormSeconds, static_cast<double>(events) / stormSeconds);
    std::printf(
        "  one notification of %d answered in p50 %.2f s, max %.2f s; incidents open: %lld\n",
        groupSize, percentile(perGroup, 0.5), percentile(perGroup, 1.0),
        static_cast<long long>(incidents));
    for (int g = 0; g < groups; ++g) {
      if (statuses[static_cast<std::size_t>(g)] != 202) {
        std::printf("  notification %d answered %d\n", g, statuses[static_cast<std::size_t>(g)]);
      }
    }
    std::printf("critical page, post -> delivery on the device WebSocket (a post every %lld ms):\n",
                static_cast<long long>(kProbePeriod.count()));
    report("before storm", idle);
    report("during storm", during);
    std::fflush(stdout);
    return answered202.load() == groups && during.lost == 0 && idle.lost == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "storm_bench: %s\n", e.what());
    return 1;
  }
}
