/*
 * Keeps the server's Prometheus series in one registry and renders them as text on request. Events
 * are pushed: counters whose labels are fixed are looked up once, in the constructor, while those
 * labelled by route and status are looked up at each request. Pool and WebSocket gauges are
 * pulled: the watch methods remember where to read, and exposition() refreshes the gauges just
 * before collecting. A watched pool, and whatever the WebSocket callback refers to, must therefore
 * stay alive for as long as scrapes can come.
 */
#include "app/observability/server_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <atomic>
#include <mutex>

namespace ravenly {
namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// Source kinds a monitoring tool posts as; anything else is "other", so a
// client inventing kinds cannot grow the series.
constexpr std::array<std::string_view, 5> kSourceKinds = {"generic", "alertmanager", "grafana",
                                                          "sentry", "zabbix"};
// Kept out of kSourceKinds on purpose: its slot is the index just past that array, 5.
constexpr std::string_view kOtherKind = "other";

// In the order of IntakeRefusal.
constexpr std::array<std::string_view, 10> kRefusalReasons = {
    "unknown_token",       "kind_mismatch", "too_large", "bad_json", "bad_format",
    "bad_idempotency_key", "invalid_event", "routing",   "busy",     "failed"};

// In the order of DeliveryChannel, whose value is the index: SMS is 4 and finds "sms". A new
// channel needs its name at the same position.
constexpr std::array<std::string_view, 6> kChannelNames = {"websocket", "poll", "apns",
                                                           "fcm",       "sms",  "voice"};

// Request latencies from a cached read to a slow export.
const Histogram::BucketBoundaries& requestBuckets() {
  // Upper bounds in seconds, which must ascend. A 30 ms answer falls in the 0.05 bucket, and one
  // slower than 30 s only in the implicit +Inf bucket.
  static const Histogram::BucketBoundaries buckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                      0.25,  0.5,    1,     2.5,  5,     10,   30};
  return buckets;
}

// A worker cycle is meant to take well under its one-second tick.
const Histogram::BucketBoundaries& cycleBuckets() {
  // The tick of 1 s is itself a bound, so the share of cycles that fit into it can be read without
  // interpolation.
  static const Histogram::BucketBoundaries buckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                      0.5,   1,    2.5,   5,    10,  30};
  return buckets;
}

std::string statusLabel(int status) {
  // Odd values such as 0 or 1000 share one label, which caps a route at 501 status labels: 100 to
  // 599 and "unknown".
  if (status < 100 || status > 599) return "unknown";
  return std::to_string(status);
}

// Fractions survive the conversion: 1,500,000 ns gives 0.0015.
double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// The enumerator's value is the index, so Busy, the ninth, reads "busy" at 8. The view points at a
// literal and stays valid for the whole run.
std::string_view refusalName(IntakeRefusal reason) {
  return kRefusalReasons[static_cast<std::size_t>(reason)];
}

struct ServerMetrics::Impl {
  // Single gauges and the cycle histogram get their one unlabelled series here through Add({}).
  // The two request families stay empty, since their routes are known only once requests are
  // answered.
  explicit Impl(std::string_view version)
      : registry(std::make_shared<prometheus::Registry>()),
        requests(prometheus::BuildCounter()
                     .Name("ravenly_http_requests_total")
                     .Help("API requests answered, by route pattern and status")
                     .Register(*registry)),
        requestSeconds(prometheus::BuildHistogram()
                           .Name("ravenly_http_request_duration_seconds")
                           .Help("Time from routing an API request to its answer, by route pattern")
                           .Register(*registry)),
        poolMax(prometheus::BuildGauge()
                    .Name("ravenly_db_pool_connections_max")
                    .Help("Size of the database connection pool")
                    .Register(*registry)
                    .Add({})),
        poolOpen(prometheus::BuildGauge()
                     .Name("ravenly_db_pool_connections_open")
                     .Help("Database connections open, idle or in use")
                     .Register(*registry)
                     .Add({})),
        poolInUse(prometheus::BuildGauge()
                      .Name("ravenly_db_pool_connections_in_use")
                      .Help("Database connections lent out to a request or task")
                      .Register(*registry)
                      .Add({})),
        poolWaiters(prometheus::BuildGauge()
                        .Name("ravenly_db_pool_waiters")
                        .Help("Requests and tasks waiting for a database connection")
                        .Register(*registry)
                        .Add({})),
        cycleSeconds(prometheus::BuildHistogram()
                         .Name("ravenly_worker_cycle_duration_seconds")
                         .Help("Duration of worker loop cycles")
                         .Register(*registry)
                         .Add({}, cycleBuckets())),
        lastCycle(
            prometheus::BuildGauge()
                .Name("ravenly_worker_last_cycle_timestamp_seconds")
                .Help("Unix time at which the last worker cycle completed; 0 before the first")
                .Register(*registry)
                .Add({})),
        events(prometheus::BuildCounter()
                   .Name("ravenly_intake_events_total")
                   .Help("Events from monitoring tools, by source kind and outcome "
                         "(accepted or refused)")
                   .Register(*registry)),
        refusals(prometheus::BuildCounter()
                     .Name("ravenly_intake_refusals_total")
                     .Help("Intake requests refused, by source kind and reason")
                     .Register(*registry)),
        deliveries(prometheus::BuildCounter()
                       .Name("ravenly_deliveries_handed_over_total")
                       .Help("Deliveries handed over to responders, by channel")
                       .Register(*registry)),
        webSockets(prometheus::BuildGauge()
                       .Name("ravenly_websocket_devices")
                       .Help("Devices connected over the WebSocket channel")
                       .Register(*registry)
                       .Add({})) {
    // The version travels in the label, not the value. No reference is kept because the gauge is
    // set once and the registry owns it.
    prometheus::BuildGauge()
        .Name("ravenly_build_info")
        .Help("The running version; always 1")
        .Register(*registry)
        .Add({{"version", std::string(version)}})
        .Set(1);
    // Every series of a fixed set exists from the start, at zero, so a rate
    // over it is defined before the first event of its kind.
    for (std::size_t i = 0; i < kSourceKinds.size(); ++i) {
      std::string kind(kSourceKinds[i]);
      accepted[i] = &events.Add({{"kind", kind}, {"outcome", "accepted"}});
      refused[i] = &events.Add({{"kind", kind}, {"outcome", "refused"}});
    }
    // back() is slot 5, the one kindIndex returns for unknown kinds; the loop above filled 0 to 4.
    accepted.back() = &events.Add({{"kind", std::string(kOtherKind)}, {"outcome", "accepted"}});
    refused.back() = &events.Add({{"kind", std::string(kOtherKind)}, {"outcome", "refused"}});
    // Runs one step past the known kinds so that the last row is "other": 6 kinds by 10 reasons
    // give 60 series.
    for (std::size_t k = 0; k <= kSourceKinds.size(); ++k) {
      std::string kind(k < kSourceKinds.size() ? kSourceKinds[k] : kOtherKind);
      for (std::size_t r = 0; r < kRefusalReasons.size(); ++r) {
        refusedFor[k][r] =
            &refusals.Add({{"kind", kind}, {"reason", std::string(kRefusalReasons[r])}});
      }
    }
    for (std::size_t i = 0; i < kChannelNames.size(); ++i) {
      handedOver[i] = &deliveries.Add({{"channel", std::string(kChannelNames[i])}});
    }
  }

  // The counter slot of a kind; unknown kinds share the last ("other").
  std::size_t kindIndex(std::string_view kind) const {
    for (std::size_t i = 0; i < kSourceKinds.size(); ++i) {
      // The match is exact and case-sensitive: "grafana" gives 2, while "Grafana" ends up in
      // "other".
      if (kSourceKinds[i] == kind) return i;
    }
    return kSourceKinds.size();
  }

  // Must stay the first member: members are initialised in declaration order, and the others
  // register with it. It also owns the metrics that the references and pointers below lead to,
  // which stay valid because no series is ever removed here.
  std::shared_ptr<prometheus::Registry> registry;
  Family<Counter>& requests;
  Family<Histogram>& requestSeconds;
  Gauge& poolMax;
  Gauge& poolOpen;
  Gauge& poolInUse;
  Gauge& poolWaiters;
  Histogram& cycleSeconds;
  Gauge& lastCycle;
  Family<Counter>& events;
  Family<Counter>& refusals;
  Family<Counter>& deliveries;
  Gauge& webSockets;
  std::array<Counter*, kSourceKinds.size() + 1> accepted{};  // the last one is "other"
  std::array<Counter*, kSourceKinds.size() + 1> refused{};
  // Indexed by kindIndex, then by the IntakeRefusal value. A row adds up to the refused counter of
  // the same kind.
  std::array<std::array<Counter*, kRefusalReasons.size()>, kSourceKinds.size() + 1> refusedFor{};
  std::array<Counter*, kChannelNames.size()> handedOver{};
  // Not owned, and null until watchPool is called. Atomic because a scrape may load it on one
  // thread while another sets it.
  std::atomic<db::Pool*> pool{nullptr};
  std::mutex watchMutex;  // guards webSocketDevices
  std::function<std::size_t()> webSocketDevices;
};

ServerMetrics::ServerMetrics(std::string_view version) : impl_(std::make_unique<Impl>(version)) {}

ServerMetrics::~ServerMetrics() = default;

void ServerMetrics::watchPool(db::Pool& pool) {
  impl_->pool = &pool;
  impl_->poolMax.Set(pool.maxConns());
}

void ServerMetrics::requestAnswered(std::string_view route, int status,
                                    std::chrono::nanoseconds elapsed) {
  std::string label = route.empty() ? "unmatched" : std::string(route);
  // Add returns the existing series when the labels are already known, so only the first answer
  // for a pair creates one. A route answered with 200 and then 404 has two counters but one
  // histogram, which carries no status.
  impl_->requests.Add({{"route", label}, {"status", statusLabel(status)}}).Increment();
  impl_->requestSeconds.Add({{"route", label}}, requestBuckets()).Observe(seconds(elapsed));
}

void ServerMetrics::workerCycleCompleted(std::chrono::nanoseconds duration, Time end) {
  impl_->cycleSeconds.Observe(seconds(duration));
  // Overwritten each time, so its distance from the current time shows how long ago the loop last
  // finished a cycle.
  impl_->lastCycle.Set(seconds(end.time_since_epoch()));
}

void ServerMetrics::eventAccepted(std::string_view kind) {
  impl_->accepted[impl_->kindIndex(kind)]->Increment();
}

void ServerMetrics::intakeRefused(std::string_view kind, IntakeRefusal reason) {
  std::size_t k = impl_->kindIndex(kind);
  // One refusal moves two counters: TooLarge from "sentry" adds 1 to refused[3] and to
  // refusedFor[3][2]. They are separate steps, so a scrape in between can see the first without
  // the second.
  impl_->refused[k]->Increment();
  impl_->refusedFor[k][static_cast<std::size_t>(reason)]->Increment();
}

void ServerMetrics::deliveryHandedOver(DeliveryChannel channel, std::size_t count) {
  if (count == 0) return;
  impl_->handedOver[static_cast<std::size_t>(channel)]->Increment(static_cast<double>(count));
}

void ServerMetrics::watchWebSocketDevices(std::function<std::size_t()> connected) {
  std::lock_guard lock(impl_->watchMutex);
  // Replaces any earlier callback; a scrape that has already copied the old one may still call it
  // afterwards.
  impl_->webSocketDevices = std::move(connected);
}

std::string ServerMetrics::exposition() {
  // Without a watched pool these gauges keep their initial 0. The pool is asked for each number
  // separately, so under load they may describe slightly different moments.
  if (db::Pool* pool = impl_->pool.load()) {
    impl_->poolMax.Set(pool->maxConns());
    impl_->poolOpen.Set(pool->open());
    impl_->poolInUse.Set(pool->inUse());
    impl_->poolWaiters.Set(static_cast<double>(pool->waiting()));
  }
  // Copied under the lock but called outside it, so a callback that takes locks of its own cannot
  // deadlock with watchWebSocketDevices or hold it up.
  std::function<std::size_t()> webSocketDevices;
  {
    std::lock_guard lock(impl_->watchMutex);
    webSocketDevices = impl_->webSocketDevices;
  }
  // Calling an empty std::function would throw, so the gauge stays at 0 until a callback is set.
  if (webSocketDevices) impl_->webSockets.Set(static_cast<double>(webSocketDevices()));
  // Collecting comes last, because it takes a snapshot and would miss gauges set after it.
  return prometheus::TextSerializer().Serialize(impl_->registry->Collect());
}

}  // namespace ravenly
