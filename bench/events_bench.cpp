// Reading and normalising intake bodies: a full Alertmanager batch of 100
// alerts and one typical generic event. The reference is a bare Boost.JSON
// parse of the same batch, the floor any reading of that body pays; compare
// the time per batch against it.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <string>

#include "app/intake/event_formats.h"
#include "core/json.h"

namespace {

using ravenly::Event;

// Builds the body deterministically, so every benchmark that asks for the same size gets identical
// bytes. For 100 alerts, indexes 0, 10, ... 90 give 10 resolved ones, and every third index gives
// 34 critical ones. Instance, summary, description and fingerprint carry the index, so alerts
// differ from one another.
std::string alertmanagerBatch(int alerts) {
  boost::json::array list;
  for (int i = 0; i < alerts; ++i) {
    std::string n = std::to_string(i);
    list.push_back(boost::json::object{
        {"status", i % 10 == 0 ? "resolved" : "firing"},
        {"labels", boost::json::object{{"alertname", "HighRequestLatency"},
                                       {"severity", i % 3 == 0 ? "critical" : "warning"},
                                       {"job", "api"},
                                       {"instance", "api-" + n + ".prod.internal:9100"},
                                       {"env", "prod"},
                                       {"team", "payments"},
                                       {"cluster", "eu-west-1"},
                                       {"namespace", "checkout"}}},
        {"annotations",
         boost::json::object{{"summary", "p99 latency above 2s on api-" + n},
                             {"description",
                              "The 99th percentile of request latency has been above 2 seconds "
                              "for 10 minutes on instance api-" +
                                  n + ". Check the database connection pool."},
                             {"runbook_url", "https://runbooks.example.com/api/high-latency"}}},
        {"startsAt", "2026-03-01T10:15:30.123456789Z"},
        {"endsAt", "0001-01-01T00:00:00Z"},
        {"generatorURL",
         "https://prometheus.example.com/graph?g0.expr=histogram_quantile%280.99%2C+rate%28"
         "http_request_duration_seconds_bucket%5B5m%5D%29%29+%3E+2&g0.tab=1"},
        {"fingerprint", "a1b2c3d4e5f6" + n}});
  }
  boost::json::object body{
      {"version", "4"},
      {"groupKey", "{}/{severity=~\"critical|warning\"}:{alertname=\"HighRequestLatency\"}"},
      {"status", "firing"},
      {"receiver", "ravenly"},
      {"externalURL", "https://alertmanager.example.com"},
      {"alerts", std::move(list)}};
  return ravenly::json::serialize(body);
}

const char* kGenericEvent = R"({
  "event_id": "deploy-4711-check-3",
  "status": "firing",
  "severity": "critical",
  "service": "checkout-api",
  "environment": "production",
  "title": "Checkout error rate above 5%",
  "description": "Error rate 7.3% over the last 5 minutes. Last error: upstream timeout from payments-gateway (status 504).",
  "labels": {"team": "payments", "region": "eu-west-1", "version": "2026.03.1", "api_key": "x"},
  "links": {"dashboard": "https://grafana.example.com/d/checkout", "runbook": "https://runbooks.example.com/checkout"},
  "starts_at": "2026-03-01T10:15:30Z"
})";

// A fixed time keeps normalisation independent of the day the benchmark runs. The result is
// dereferenced unchecked during static initialisation, so the literal must stay parseable.
const ravenly::Time kNow = *ravenly::parseTime("2026-03-01T12:00:00Z");

// Shared timed loop for both formats. Parsing is repeated in each iteration because normalize
// changes the events in place and needs fresh ones.
void parseAndNormalize(benchmark::State& state, std::string_view kind, const std::string& body) {
  std::size_t events = 0;
  for (auto _ : state) {
    auto parsed = ravenly::parseEvents(kind, body);
    for (Event& e : parsed) ravenly::normalize(e, kNow);
    events += parsed.size();
    // Keeps the optimiser from discarding the parsed events, which nothing else reads after
    // normalisation.
    benchmark::DoNotOptimize(parsed);
  }
  // Items are events, not bodies, so a batch of 100 alerts is reported per alert and can be set
  // beside the single generic event.
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_AlertmanagerBatch100(benchmark::State& state) {
  // The static is built on the first call and reused when the library calls the function again
  // with other iteration counts. It is set up before the timed loop, so building it is not
  // measured.
  static const std::string body = alertmanagerBatch(100);
  parseAndNormalize(state, "alertmanager", body);
}
BENCHMARK(BM_AlertmanagerBatch100);

void BM_AlertmanagerBatch100_ParseOnly(benchmark::State& state) {
  static const std::string body = alertmanagerBatch(100);
  // Leaves out normalize, so the gap between this time and the full batch benchmark is the cost of
  // normalisation.
  for (auto _ : state) benchmark::DoNotOptimize(ravenly::parseEvents("alertmanager", body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_AlertmanagerBatch100_ParseOnly);

// Reference: the bare JSON parse of the same body.
void BM_AlertmanagerBatch100_JSONReference(benchmark::State& state) {
  static const std::string body = alertmanagerBatch(100);
  for (auto _ : state) {
    // A new arena per iteration releases all the parse's memory in one go. It has to outlive the
    // parsed value, which is a temporary that dies at the end of the next statement.
    boost::json::monotonic_resource memory;
    benchmark::DoNotOptimize(boost::json::parse(body, &memory));
  }
  // Counts the same body size as the other batch benchmarks, so their bytes per second compare
  // directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_AlertmanagerBatch100_JSONReference);

void BM_GenericEvent(benchmark::State& state) {
  // Copying the literal into a static string computes its length once, outside the timed loop.
  static const std::string body = kGenericEvent;
  parseAndNormalize(state, "generic", body);
}
BENCHMARK(BM_GenericEvent);

}  // namespace

// Supplies main, which runs the benchmarks registered above or those picked with
// --benchmark_filter.
BENCHMARK_MAIN();
