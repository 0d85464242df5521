// Cost of the reporting reads over a large workspace: the figures of
// GET /v1/metrics and a 365-day report in each grouping, on a workspace with
// 100,000 incidents and 500,000 deliveries (plus a second workspace of the
// same size, so every query must pick its own rows). Prints the time of each
// (median of several runs), also of the audit view and the diagnostics list,
// and has auto_explain write each statement's plan (with timings and
// buffers) to the PostgreSQL server's log. Creates its database and drops it
// again.
//   reports_bench [ADMIN_DATABASE_URL] [INCIDENTS=100000] [RUNS=5]
// ADMIN_DATABASE_URL defaults to $RAVENLY_TEST_DATABASE_URL; its user must be
// a superuser (auto_explain is loaded into the session).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/admin/audit_entries.h"
#include "app/admin/delivery_jobs.h"
#include "app/admin/metrics_store.h"
#include "app/admin/report_store.h"
#include "db/open.h"
#include "db/pool.h"
#include "db/transaction.h"

namespace {

using namespace ravenly;
using SteadyClock = std::chrono::steady_clock;

// One workspace's rows, all made by the database itself. Times spread over
// 400 days; 10% of incidents critical; 5 deliveries per incident, 80% of them
// received; a dispatch entry for every critical incident and four other
// history entries per incident.
constexpr const char* kFill = R"sql(
INSERT INTO workspaces (id, name) VALUES (:'ws', :'ws');
INSERT INTO users (id, workspace_id, email, name, role)
SELECT :'ws' || '_usr_' || g, :'ws', :'ws' || g || '@bench.example', 'User ' || g, 'responder'
  FROM generate_series(1, 50) g;
INSERT INTO devices (id, workspace_id, user_id, name)
SELECT :'ws' || '_dev_' || g, :'ws', :'ws' || '_usr_' || (g % 50 + 1), 'Phone'
  FROM generate_series(1, 100) g;
INSERT INTO sources (id, workspace_id, name, kind, token_hash, token_hint)
SELECT :'ws' || '_src_' || g, :'ws', 'Source ' || g, 'generic', :'ws' || '_h_' || g, 'x'
  FROM generate_series(1, 20) g;
INSERT INTO operations_records (id, workspace_id, kind, data)
SELECT :'ws' || '_team_' || g, :'ws', 'teams', jsonb_build_object('name', 'Team ' || g)
  FROM generate_series(1, 5) g;
INSERT INTO operations_records (id, workspace_id, kind, data)
SELECT :'ws' || '_svc_' || g, :'ws', 'services',
       jsonb_build_object('name', 'svc-' || g, 'team_id', :'ws' || '_team_' || (g % 5 + 1))
  FROM generate_series(1, 30) g;
INSERT INTO alerts (id, workspace_id, source_id, fingerprint, state, severity, revision, data,
                    created_at)
SELECT id, :'ws', src, id, state, severity, 1,
       jsonb_build_object(
         'id', id, 'state', state, 'severity', severity, 'service', 'svc-' || (g % 30),
         'count', 1 + g % 7, 'ack_policy_seconds', CASE WHEN g % 3 = 0 THEN 600 ELSE 0 END,
         'starts_at', created - interval '30 seconds',
         'first_acked_at', CASE WHEN g % 4 <> 0 THEN created + make_interval(secs => g % 900) END,
         'acked_at', CASE WHEN g % 4 = 1 THEN created + make_interval(secs => g % 900) END,
         'acked_by', :'ws' || '_usr_' || (g % 50 + 1),
         'assignee_id', CASE WHEN g % 5 = 0 THEN :'ws' || '_usr_' || (g % 7 + 1) ELSE '' END,
         'resolved_at', CASE WHEN state = 'resolved' THEN created + make_interval(secs => g % 7200) END),
       created
  FROM (SELECT g, :'ws' || '_alt_' || g AS id, :'ws' || '_src_' || (g % 20 + 1) AS src,
               CASE WHEN g % 10 < 7 THEN 'resolved' WHEN g % 10 < 8 THEN 'acknowledged'
                    WHEN g % 10 < 9 THEN 'snoozed' ELSE 'firing' END AS state,
               CASE WHEN g % 10 = 3 THEN 'critical' ELSE 'warning' END AS severity,
               now() - make_interval(secs => (g::float8 / :incidents) * 400 * 86400) AS created
          FROM generate_series(1, :incidents) g) a;
INSERT INTO deliveries (id, workspace_id, alert_id, device_id, revision, priority, payload,
                        status, last_error, received_at, created_at, superseded)
SELECT :'ws' || '_dlv_' || a.g || '_' || d, :'ws', :'ws' || '_alt_' || a.g,
       :'ws' || '_dev_' || ((a.g + d) % 100 + 1), d, 1, '{}', 'queued',
       CASE WHEN (a.g + d) % 50 = 0 THEN 'push rejected' ELSE '' END,
       CASE WHEN (a.g + d) % 5 <> 0 THEN a.created + make_interval(secs => (a.g + d) % 120) END,
       a.created + interval '1 second', d = 1
  FROM (SELECT g, now() - make_interval(secs => (g::float8 / :incidents) * 400 * 86400) AS created
          FROM generate_series(1, :incidents) g) a,
       generate_series(1, 5) d;
INSERT INTO timeline (workspace_id, alert_id, kind, created_at)
SELECT :'ws', a.id, k.kind, a.created_at + make_interval(secs => k.n)
  FROM alerts a,
       (VALUES ('dispatched', 3), ('opened', 0), ('routed', 1), ('received', 9), ('acknowledged', 30)) k(kind, n)
 WHERE a.workspace_id = :'ws' AND (k.kind <> 'dispatched' OR a.severity = 'critical');
INSERT INTO audit (workspace_id, user_id, action, target, created_at)
SELECT :'ws', :'ws' || '_usr_' || (g % 50 + 1), 'alert.ack', 'x' || g,
       now() - make_interval(secs => g * 60)
  FROM generate_series(1, 50000) g;
)sql";

// psql-style variables are not PostgreSQL; substitute them here.
std::string fillScript(const std::string& ws, long incidents) {
  std::string sql = kFill;
  auto replaceAll = [&](const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = sql.find(from, at)) != std::string::npos; at += to.size()) {
      sql.replace(at, from.size(), to);
    }
  };
  replaceAll(":'ws'", "'" + ws + "'");
  replaceAll(":incidents", std::to_string(incidents));
  return sql;
}

std::string withDatabase(const std::string& url, const std::string& name) {
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  auto query = url.find('?', slash);
  return url.substr(0, slash) + "/" + name + (query == std::string::npos ? "" : url.substr(query));
}

template <class F>
double medianMs(int runs, F&& fn) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = SteadyClock::now();
    fn();
    times.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const char* envURL = std::getenv("RAVENLY_TEST_DATABASE_URL");
  std::string admin = argc > 1 ? argv[1] : (envURL ? envURL : "");
  long incidents = argc > 2 ? std::atol(argv[2]) : 100000;
  int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  if (admin.empty() || incidents <= 0 || runs <= 0) {
    std::fprintf(stderr, "usage: reports_bench ADMIN_DATABASE_URL [INCIDENTS] [RUNS]\n");
    return 2;
  }
  std::string name = "ravenly_reports_bench_" + std::to_string(getpid());
  Context ctx;
  db::Pool adminPool(admin);
  adminPool.exec(ctx, "CREATE DATABASE " + name);
  int status = 0;
  try {
    // One connection, so the session settings below hold for every query.
    std::string url = withDatabase(admin, name);
    url += url.find('?') == std::string::npos ? "?" : "&";
    url += "pool_max_conns=1&pool_statement_timeout=600s";
    auto pool = db::Open(ctx, url);
    auto filled = SteadyClock::now();
    for (const char* ws : {"ws_bench", "ws_other"})
      pool->execScript(ctx, fillScript(ws, incidents));
    pool->execScript(ctx, "ANALYZE");
    std::printf("filled 2 workspaces of %ld incidents and %ld deliveries in %.1f s\n", incidents,
                incidents * 5, std::chrono::duration<double>(SteadyClock::now() - filled).count());

    Time now = ravenly::now();
    auto metrics = [&] {
      db::Tx tx(*pool, ctx, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
      MetricsStore::read(tx, "ws_bench", now);
      tx.commit();
    };
    auto report = [&](ReportGroup group) {
      return [&, group] {
        db::Autocommit db(*pool, ctx);
        ReportStore::report(db, "ws_bench", now, 365, group);
      };
    };
    struct Case {
      const char* name;
      std::function<void()> fn;
    };
    std::vector<Case> cases = {{"GET /v1/metrics (all figures)", metrics},
                               {"report 365 days by service", report(ReportGroup::Service)},
                               {"report 365 days by responder", report(ReportGroup::Responder)},
                               {"report 365 days by team", report(ReportGroup::Team)},
                               {"GET /v1/audit (newest 1000)",
                                [&] {
                                  db::Autocommit db(*pool, ctx);
                                  AuditEntries::newest(db, "ws_bench");
                                }},
                               {"diagnostics (newest 100 deliveries)", [&] {
                                  db::Autocommit db(*pool, ctx);
                                  DeliveryJobs::newest(db, "ws_bench");
                                }}};
    for (auto& c : cases) {
      c.fn();  // warm the cache
      std::printf("%-32s median %8.1f ms over %d runs\n", c.name, medianMs(runs, c.fn), runs);
    }
    std::fflush(stdout);
    // One more run of each with every statement's plan in the server's log
    // (the client library here does not pass notices on).
    pool->execScript(ctx,
                     "LOAD 'auto_explain'; SET auto_explain.log_min_duration = 0; "
                     "SET auto_explain.log_analyze = on; SET auto_explain.log_buffers = on; "
                     "SET auto_explain.log_level = log");
    for (auto& c : cases) {
      pool->exec(ctx, "SELECT $1::text AS reports_bench_case", std::string(c.name));
      c.fn();
    }
    std::printf("plans: in the PostgreSQL server log, after each \"reports_bench_case\"\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "reports_bench: %s\n", e.what());
    status = 1;
  }
  adminPool.exec(ctx, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  return status;
}
