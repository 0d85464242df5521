// The alert timers and retention at scale, against a real PostgreSQL.
//
//   RAVENLY_BENCH_DATABASE_URL (or RAVENLY_TEST_DATABASE_URL) names a server
//   and a database to connect to for administration; the benchmark creates
//   its own database there, fills it and drops it at the end.
//
//   timer_bench [rounds] [resolved incidents] [--fk-indexes]
//
// Timers: 10,000 open alerts (7,000 firing, 2,000 acknowledged, 1,000
// snoozed; critical, so reminders are due every 180 s) in one workspace of
// five responders with one device each. Each round moves the next reminder
// of 50 random firing alerts into the past and runs one timer step
// (tickEscalations) with real routing and the real delivery queue. Printed:
// the plan of the candidate query, the time of a step with nothing due (what
// every idle second costs), of a step that handles 50 alerts, and per
// handled alert. The step must stay well under the worker's 1-second cycle.
//
// Retention: resolved incidents (100,000 by default) older than every
// period, each with three history entries, a delivery, a comment and an
// event record; the time of one complete pass in the default batches. With
// --fk-indexes the benchmark first adds indexes on alert_id to the tables
// that reference incidents, to show what they change.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "app/alerts/alert.h"
#include "app/alerts/alert_changes.h"
#include "app/delivery/delivery_queue.h"
#include "app/routing/incident_router.h"
#include "app/worker/alert_timers.h"
#include "app/worker/retention.h"
#include "core/clock.h"
#include "core/json.h"
#include "db/open.h"
#include "db/transaction.h"

namespace {

using namespace ravenly;
using Millis = std::chrono::duration<double, std::milli>;

constexpr int kOpenAlerts = 10000;
constexpr int kDuePerRound = 50;

std::string withDatabase(const std::string& url, const std::string& name) {
  auto slash = url.find('/', url.find("://") + 3);
  auto query = url.find('?');
  std::string tail = query == std::string::npos ? "" : url.substr(query);
  return url.substr(0, slash) + "/" + name + tail;
}

constexpr std::string_view kSetup = R"sql(
INSERT INTO workspaces (id, name) VALUES ('ws_bench', 'Bench');
INSERT INTO users (id, workspace_id, email, name, role)
SELECT 'usr_' || g, 'ws_bench', 'u' || g || '@example.com', 'User ' || g, 'responder'
  FROM generate_series(1, 5) g;
INSERT INTO devices (id, workspace_id, user_id, name)
SELECT 'dev_' || g, 'ws_bench', 'usr_' || g, 'Phone' FROM generate_series(1, 5) g;
INSERT INTO sources (id, workspace_id, name, kind, token_hash, token_hint)
VALUES ('src_bench', 'ws_bench', 'Prometheus', 'generic', 'digest', 'hint');)sql";

// $1: a routed document; each row gets its own id, fingerprint and state.
constexpr std::string_view kFillOpen = R"sql(
INSERT INTO alerts (id, workspace_id, source_id, fingerprint, state, severity, revision, data,
                    updated_at)
SELECT 'alt_' || g, 'ws_bench', 'src_bench', 'fp_' || g, s.state, 'critical', 1,
       $1::jsonb || jsonb_build_object('id', 'alt_' || g, 'fingerprint', 'fp_' || g,
                                       'state', s.state),
       now() - make_interval(secs => $2 - g)
  FROM generate_series(1, $2) g,
       LATERAL (SELECT CASE WHEN g % 10 < 7 THEN 'firing'
                            WHEN g % 10 < 9 THEN 'acknowledged'
                            ELSE 'snoozed' END AS state) s)sql";

constexpr std::string_view kMakeDue = R"sql(
UPDATE alerts
   SET data = jsonb_set(data, '{next_reminder_at}',
                        to_jsonb(to_char((now() - interval '1 minute') AT TIME ZONE 'UTC',
                                         'YYYY-MM-DD"T"HH24:MI:SS"Z"')))
 WHERE id IN (SELECT id FROM alerts WHERE state = 'firing' ORDER BY random() LIMIT $1))sql";

constexpr std::string_view kFillResolved = R"sql(
INSERT INTO alerts (id, workspace_id, source_id, fingerprint, state, severity, revision, data,
                    updated_at)
SELECT 'res_' || g, 'ws_bench', 'src_bench', 'rfp_' || g, 'resolved', 'warning', 3,
       jsonb_build_object('id', 'res_' || g, 'state', 'resolved', 'title', 'Disk full',
                          'description', 'The disk /var on db-' || g || ' is 99% full.',
                          'labels', jsonb_build_object('team', 'core', 'host', 'db-' || g)),
       now() - interval '200 days' - make_interval(secs => g)
  FROM generate_series(1, $1) g;
INSERT INTO timeline (workspace_id, alert_id, kind, revision)
SELECT 'ws_bench', 'res_' || g, k, 1
  FROM generate_series(1, $1) g, unnest(ARRAY['accepted', 'queued', 'resolved']) k;
INSERT INTO deliveries (id, workspace_id, alert_id, device_id, revision, priority, payload)
SELECT 'del_' || g, 'ws_bench', 'res_' || g, 'dev_1', 1, 1,
       jsonb_build_object('alert', jsonb_build_object('id', 'res_' || g, 'description', 'x'))
  FROM generate_series(1, $1) g;
INSERT INTO alert_comments (id, workspace_id, alert_id, author_id, author_name, client_id, body)
SELECT 'cmt_' || g, 'ws_bench', 'res_' || g, 'usr_1', 'User 1', 'c' || g, 'rebooted'
  FROM generate_series(1, $1) g;
INSERT INTO events (source_id, event_id, alert_id)
SELECT 'src_bench', 'evt_' || g, 'res_' || g FROM generate_series(1, $1) g;)sql";

constexpr std::string_view kForeignKeyIndexes = R"sql(
CREATE INDEX IF NOT EXISTS bench_timeline_alert ON timeline (alert_id);
CREATE INDEX IF NOT EXISTS bench_comments_alert ON alert_comments (alert_id);
CREATE INDEX IF NOT EXISTS bench_phone_alert ON phone_notifications (alert_id);
CREATE INDEX IF NOT EXISTS bench_events_alert ON events (alert_id);)sql";

// A document as routing leaves a critical alert with no rule: every
// responder paged, reminders every 180 s, the next one far ahead.
std::string routedDocument() {
  Alert a;
  a.policy_initialized = true;
  a.reminder_configured = true;
  a.reminder_interval_seconds = 180;
  a.next_reminder_at = parseTime("2099-01-01T00:00:00Z");
  a.notification_severity = "critical";
  a.ack_policy_seconds = 300;
  a.ack_repage_configured = true;
  a.source_id = "src_bench";
  a.source_name = "Prometheus";
  a.severity = "critical";
  a.service = "api";
  a.environment = "prod";
  a.title = "p99 latency above 2s";
  a.description = "The 99th percentile of request latency has been above 2 seconds.";
  a.labels = {{"job", "api"}, {"env", "prod"}, {"team", "payments"}};
  a.count = 1;
  a.revision = 1;
  a.created_at = a.starts_at = a.last_seen = parseTime("2026-03-01T10:00:00Z").value();
  a.recipients = {"usr_1", "usr_2", "usr_3", "usr_4", "usr_5"};
  a.snooze_until = parseTime("2099-01-01T00:00:00Z");
  return json::serialize(encodeAlert(a));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void timers(db::Pool& pool, int rounds) {
  Context ctx;
  const Clock& clock = SystemClock::instance();
  IncidentRouter router(clock);
  DeliveryQueue deliveries(clock);
  AlertChanges changes(pool, router, &deliveries, clock);
  AlertTimers alertTimers(pool, changes);

  pool.exec(ctx, kFillOpen, routedDocument(), kOpenAlerts);
  pool.execScript(ctx, "ANALYZE");

  pool.exec(ctx, kMakeDue, kDuePerRound);
  {
    auto plan = pool.exec(
        ctx, "EXPLAIN (ANALYZE, BUFFERS, COSTS OFF) " + std::string(AlertTimers::candidateQuery()),
        AlertTimers::kAlertsPerCall);
    std::cout << "Candidate query plan (" << kOpenAlerts << " open alerts, " << kDuePerRound
              << " due):\n";
    for (int i = 0; i < plan.rows(); ++i) std::cout << "  " << plan.text(i, 0) << "\n";
  }

  // What one statement costs on this machine right now, to read the rest by.
  std::vector<double> trips;
  {
    auto conn = pool.acquire(ctx);
    for (int i = 0; i < 200; ++i) {
      auto started = std::chrono::steady_clock::now();
      conn->exec(ctx, "SELECT 1");
      trips.push_back(Millis(std::chrono::steady_clock::now() - started).count());
    }
  }

  std::vector<double> busy, idle;
  for (int round = 0; round < rounds; ++round) {
    if (round > 0) pool.exec(ctx, kMakeDue, kDuePerRound);
    auto started = std::chrono::steady_clock::now();
    alertTimers.tickEscalations(ctx);
    busy.push_back(Millis(std::chrono::steady_clock::now() - started).count());

    started = std::chrono::steady_clock::now();
    alertTimers.tickEscalations(ctx);  // nothing due now
    idle.push_back(Millis(std::chrono::steady_clock::now() - started).count());
  }
  std::int64_t reminded =
      pool.exec(ctx, "SELECT count(*) FROM timeline WHERE kind = 'reminder'").int64(0, 0);
  std::cout << "\nTimer step over " << kOpenAlerts << " open alerts, " << rounds << " rounds ("
            << reminded << " reminders sent):\n"
            << "  step handling " << kDuePerRound << " due alerts: median " << median(busy)
            << " ms, max " << *std::max_element(busy.begin(), busy.end()) << " ms\n"
            << "  per handled alert: " << median(busy) / kDuePerRound << " ms\n"
            << "  step with nothing due: median " << median(idle) << " ms, max "
            << *std::max_element(idle.begin(), idle.end()) << " ms\n"
            << "  share of the 1-second cycle (busy step): " << median(busy) / 10 << " %\n"
            << "  reference: one statement round trip (SELECT 1): median " << median(trips)
            << " ms\n";
}

void retention(db::Pool& pool, int incidents, bool foreignKeyIndexes) {
  Context ctx;
  pool.execScript(ctx, "DELETE FROM alerts WHERE state <> 'resolved'");
  if (foreignKeyIndexes) pool.execScript(ctx, kForeignKeyIndexes);
  {
    db::Tx tx(pool, ctx);
    tx.exec("SET LOCAL statement_timeout = 0");
    // One statement per table: the script takes no parameters.
    std::string script(kFillResolved);
    std::string n = std::to_string(incidents);
    for (std::size_t at; (at = script.find("$1")) != std::string::npos;) script.replace(at, 2, n);
    tx.execScript(script);
    tx.commit();
  }
  pool.execScript(ctx, "ANALYZE");

  Retention pass(pool, SystemClock::instance(),
                 {.budget = std::chrono::hours(10), .deadlineMargin = {}});
  auto started = std::chrono::steady_clock::now();
  int calls = 1;
  while (!pass.run(ctx)) ++calls;
  double ms = Millis(std::chrono::steady_clock::now() - started).count();
  std::int64_t left = pool.exec(ctx, "SELECT count(*) FROM alerts").int64(0, 0);
  std::cout << "\nRetention pass over " << incidents << " resolved incidents past every period"
            << (foreignKeyIndexes ? " (with alert_id indexes)" : " (schema as migrated)") << ":\n  "
            << ms << " ms in " << calls << " call(s), " << ms / incidents * 1000
            << " us per incident; " << left << " incidents left\n";
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  int incidents = argc > 2 ? std::atoi(argv[2]) : 100000;
  bool foreignKeyIndexes = argc > 3 && std::string(argv[3]) == "--fk-indexes";
  const char* url = std::getenv("RAVENLY_BENCH_DATABASE_URL");
  if (!url) url = std::getenv("RAVENLY_TEST_DATABASE_URL");
  if (!url) {
    std::cerr << "set RAVENLY_BENCH_DATABASE_URL (or RAVENLY_TEST_DATABASE_URL)\n";
    return 2;
  }
  Context ctx;
  std::string admin = url;
  std::string name = "ravenly_timer_bench_" + std::to_string(::getpid());
  db::Pool adminPool(admin);
  adminPool.exec(ctx, "CREATE DATABASE " + name);
  int status = 0;
  try {
    auto pool = db::Open(ctx, withDatabase(admin, name));
    pool->execScript(ctx, kSetup);
    timers(*pool, rounds);
    retention(*pool, incidents, foreignKeyIndexes);
    pool->close();
  } catch (const std::exception& e) {
    std::cerr << "benchmark failed: " << e.what() << "\n";
    status = 1;
  }
  adminPool.exec(ctx, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  return status;
}
