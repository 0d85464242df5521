// Cost of routing one alert against a real PostgreSQL: 5 matching rules with
// recipients and backups, an escalation policy of 3 steps whose steps page
// through a schedule of 200 overrides, 40 users.
//
//   RAVENLY_BENCH_DATABASE_URL (or RAVENLY_TEST_DATABASE_URL) names a server
//   and a database to connect to for administration; the benchmark creates
//   its own database there, fills it and drops it at the end.
//
// BM_Route is the whole call as the alert change pattern makes it (inside
// an open transaction). It splits into BM_RouteReads (the statements route
// runs, with their rows decoded) and BM_RouteComputation (the same routing
// over those results held in memory). BM_RoundTrip is one trivial statement
// on the same connection: the computation should stay far below it.
// BM_EachRead times the statements one by one. Each
// benchmark runs for a re-routing (first:0, the steady state of timers and
// actions) and for the first routing of an alert (first:1, which also
// attaches the policy). The `statements` counter is what one call runs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "app/routing/incident_router.h"
#include "app/routing/incident_routing.h"
#include "core/json.h"
#include "db/open.h"

namespace ravenly {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

constexpr const char* kWorkspace = "ws_bench";
constexpr const char* kSchedule = "ops_schedule";
constexpr const char* kPolicy = "ops_policy";
const Time kNow = parseTime("2026-03-10T09:17:00Z").value();

struct Bench {
  std::string adminURL;
  std::string name;
  std::unique_ptr<db::Pool> pool;
  Alert firstRouting;  // never routed
  Alert reRouting;     // routed once: the policy is attached
};
Bench* bench = nullptr;

std::string withDatabase(const std::string& url, const std::string& name) {
  auto slash = url.find('/', url.find("://") + 3);
  auto query = url.find('?');
  std::string tail = query == std::string::npos ? "" : url.substr(query);
  return url.substr(0, slash) + "/" + name + tail;
}

std::string user(int i) { return "usr_" + std::to_string(100 + i); }

OnCallSchedule busySchedule() {
  OnCallSchedule s;
  s.name = "Primary rotation";
  s.timezone = "Europe/Berlin";
  s.start = parseTime("2026-01-05T08:00:00Z").value();
  s.rotation_days = 7;
  for (int i = 0; i < 5; ++i) s.user_ids.push_back(user(i));
  // 200 overrides of 90 minutes spread over 31 days around now.
  const Time from = kNow - hours(24 * 15);
  const auto spacing = hours(24 * 31) / 200;
  for (int i = 0; i < 200; ++i) {
    Time start = from + std::chrono::duration_cast<std::chrono::microseconds>(spacing * i);
    s.overrides.push_back({.id = "ovr_" + std::to_string(i),
                           .user_id = user(10 + i % 7),
                           .start = start,
                           .end = start + minutes(90),
                           .reason = "swap"});
  }
  return s;
}

EscalationPolicy threeSteps() {
  EscalationPolicy p;
  p.name = "Payments";
  p.steps = {{.delay_seconds = 300, .user_ids = {user(20)}, .schedule_ids = {kSchedule}},
             {.delay_seconds = 600, .user_ids = {user(21), user(22)}, .schedule_ids = {}},
             {.delay_seconds = 900, .user_ids = {user(0)}, .schedule_ids = {kSchedule}}};
  p.repeats = 1;
  return p;
}

void fill(db::Pool& pool) {
  Context ctx;
  pool.exec(ctx, "INSERT INTO workspaces (id, name) VALUES ($1, 'Bench')", kWorkspace);
  pool.exec(ctx,
            "INSERT INTO users (id, workspace_id, email, name, role, disabled) "
            "SELECT 'usr_' || (100 + g), $1, 'u' || g || '@example.com', 'User ' || g, "
            "       CASE WHEN g % 10 = 0 THEN 'admin' WHEN g % 10 = 9 THEN 'viewer' "
            "            ELSE 'responder' END, g % 13 = 12 "
            "  FROM generate_series(0, 39) g",
            kWorkspace);
  pool.exec(ctx,
            "INSERT INTO operations_records (id, workspace_id, kind, data) VALUES "
            "($1, $3, 'schedules', $4::jsonb), ($2, $3, 'policies', $5::jsonb)",
            kSchedule, kPolicy, kWorkspace, json::encode(busySchedule()),
            json::encode(threeSteps()));
  for (int i = 0; i < 5; ++i) {
    Rule r;
    r.id = "rule_" + std::to_string(i);
    r.name = "Payments " + std::to_string(i);
    r.enabled = true;
    r.match.service = "payments";
    if (i % 2 == 0) r.match.environment = "prod";
    if (i == 3) r.match.labels = {{"team", "payments"}, {"tier", "1"}};
    r.recipient_ids = {user(i + 1), user(i + 2)};
    r.backup_ids = {user(30 + i)};
    r.ack_timeout_seconds = 120 + 60 * i;
    r.quiet_start = "22:00";
    r.quiet_end = "7:00";
    r.timezone = "Europe/Berlin";
    r.reminder_mode = i % 2 ? "repeat" : "severity";
    r.reminder_interval_seconds = 300 + 60 * i;
    r.ack_repage_seconds = 1800;
    if (i == 0) r.policy_id = kPolicy;
    pool.exec(ctx,
              "INSERT INTO rules (id, workspace_id, data, created_at) "
              "VALUES ($1, $2, $3::jsonb, now() + $4 * interval '1 ms')",
              r.id, kWorkspace, json::serialize(encodeRule(r)), i);
  }
  pool.exec(ctx, "ANALYZE");
}

Alert sampleAlert() {
  Alert a;
  a.id = "alt_bench";
  a.source_id = "src_bench";
  a.state = AlertState::Firing;
  a.severity = "critical";
  a.service = "payments";
  a.environment = "prod";
  a.labels = {{"team", "payments"}, {"tier", "1"}, {"instance", "pay-7"}};
  return a;
}

// The results of the reads, held in memory: what routing computes on.
class MemoryReads final : public RoutingReads {
 public:
  explicit MemoryReads(StoreRoutingReads& from) {
    rules_ = from.rules();
    responders_ = from.responders();
    administrators_ = from.administrators();
    for (const auto& id : from.responders()) pageable_.insert(id);
    policies_.emplace(kPolicy, from.policy(kPolicy));
    schedules_.emplace(kSchedule, from.schedule(kSchedule));
  }
  const std::vector<Rule>& rules() override { return rules_; }
  std::string servicePolicy(std::string_view) override { return {}; }
  std::vector<std::string> responders() override { return responders_; }
  EscalationPolicy policy(std::string_view id) override { return policies_.at(std::string(id)); }
  OnCallSchedule schedule(std::string_view id) override { return schedules_.at(std::string(id)); }
  std::vector<std::string> pageable(const std::vector<std::string>& ids) override {
    std::vector<std::string> out;
    for (const auto& id : ids) {
      if (pageable_.contains(id)) out.push_back(id);
    }
    return out;
  }
  std::vector<std::string> administrators() override { return administrators_; }

 private:
  std::vector<Rule> rules_;
  std::vector<std::string> responders_, administrators_;
  std::set<std::string> pageable_;
  std::map<std::string, EscalationPolicy> policies_;
  std::map<std::string, OnCallSchedule> schedules_;
};

const Alert& alertFor(const benchmark::State& state) {
  return state.range(0) ? bench->firstRouting : bench->reRouting;
}

void BM_Route(benchmark::State& state) {
  Context ctx;
  db::Tx tx(*bench->pool, ctx);
  ManualClock clock(kNow);
  IncidentRouter router(clock);
  for (auto _ : state) {
    Alert a = alertFor(state);
    benchmark::DoNotOptimize(router.route(tx, kWorkspace, a));
  }
  Alert a = alertFor(state);
  StoreRoutingReads reads(tx, kWorkspace);
  routeAlert(a, kNow, reads);
  state.counters["statements"] = reads.statements();
}

// The statements of one routing, in the order route runs them.
void readAll(StoreRoutingReads& reads, bool first) {
  benchmark::DoNotOptimize(reads.rules());
  if (first) benchmark::DoNotOptimize(reads.policy(kPolicy));
  benchmark::DoNotOptimize(reads.schedule(kSchedule));
  benchmark::DoNotOptimize(reads.pageable({user(20)}));
}

void BM_RouteReads(benchmark::State& state) {
  Context ctx;
  db::Tx tx(*bench->pool, ctx);
  const bool first = state.range(0) != 0;
  for (auto _ : state) {
    StoreRoutingReads reads(tx, kWorkspace);
    readAll(reads, first);
  }
  StoreRoutingReads reads(tx, kWorkspace);
  readAll(reads, first);
  state.counters["statements"] = reads.statements();
}

// One read at a time: 0 the rules, 1 the users, 2 the schedule, 3 the policy.
void BM_EachRead(benchmark::State& state) {
  Context ctx;
  db::Tx tx(*bench->pool, ctx);
  static const char* const names[] = {"rules", "users", "schedule", "policy"};
  for (auto _ : state) {
    StoreRoutingReads reads(tx, kWorkspace);
    switch (state.range(0)) {
      case 0:
        benchmark::DoNotOptimize(reads.rules());
        break;
      case 1:
        benchmark::DoNotOptimize(reads.administrators());
        break;
      case 2:
        benchmark::DoNotOptimize(reads.schedule(kSchedule));
        break;
      default:
        benchmark::DoNotOptimize(reads.policy(kPolicy));
        break;
    }
  }
  state.SetLabel(names[state.range(0)]);
}

void BM_RouteComputation(benchmark::State& state) {
  Context ctx;
  db::Tx tx(*bench->pool, ctx);
  StoreRoutingReads store(tx, kWorkspace);
  MemoryReads reads(store);
  for (auto _ : state) {
    Alert a = alertFor(state);
    benchmark::DoNotOptimize(routeAlert(a, kNow, reads));
  }
}

void BM_RoundTrip(benchmark::State& state) {
  Context ctx;
  db::Tx tx(*bench->pool, ctx);
  for (auto _ : state) benchmark::DoNotOptimize(tx.exec("SELECT 1"));
}

BENCHMARK(BM_Route)->ArgName("first")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RouteReads)->ArgName("first")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EachRead)->ArgName("read")->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RouteComputation)->ArgName("first")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ravenly

int main(int argc, char** argv) {
  using namespace ravenly;
  benchmark::Initialize(&argc, argv);
  const char* url = std::getenv("RAVENLY_BENCH_DATABASE_URL");
  if (!url || !*url) url = std::getenv("RAVENLY_TEST_DATABASE_URL");
  if (!url || !*url) {
    std::cerr << "set RAVENLY_BENCH_DATABASE_URL or RAVENLY_TEST_DATABASE_URL\n";
    return 2;
  }
  Bench b;
  bench = &b;
  b.adminURL = url;
  b.name = "ravenly_route_bench_" + std::to_string(getpid());
  Context ctx;
  db::Pool admin(b.adminURL);
  admin.exec(ctx, "CREATE DATABASE " + b.name);
  int status = 0;
  try {
    b.pool = db::Open(ctx, withDatabase(b.adminURL, b.name));
    fill(*b.pool);
    b.firstRouting = sampleAlert();
    b.reRouting = sampleAlert();
    {
      db::Tx tx(*b.pool, ctx);
      StoreRoutingReads reads(tx, kWorkspace);
      PageTargets targets = routeAlert(b.reRouting, kNow, reads);
      std::cerr << "routed alert: " << targets.size() << " targets, " << b.reRouting.policies.size()
                << " policy, " << b.reRouting.backup_ids.size() << " backups\n";
    }
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    std::cerr << "route_bench: " << e.what() << "\n";
    status = 1;
  }
  if (b.pool) b.pool->close();
  b.pool.reset();
  admin.exec(ctx, "DROP DATABASE IF EXISTS " + b.name + " WITH (FORCE)");
  benchmark::Shutdown();
  return status;
}
