// Replication between two local sites: two ravenly processes, each over its
// own database on the same PostgreSQL, joined into a cluster through the API.
//   1. Live changes: N alert rows (one committed transaction each, paced at a
//      target rate, or as fast as the writer can when it cannot keep up) are
//      written on the first site; the second site is polled every 2 ms for
//      the newest of them. Reports the rate written, changes applied per
//      second on the second site, and the lag from each commit until the row
//      is visible there (p50, p99, max). The single writer makes the journal
//      order the write order, so "row i is visible" means "rows 1..i are".
//   2. Snapshot: a third site is filled with a workspace of M incidents (an
//      alert row and an "opened" timeline entry each) by SQL before peering is
//      enabled on it; a fresh fourth site joins it, and the time from the join
//      answer until that site is "active" is reported.
//   replication_bench [CHANGES=10000] [RATE=1000] [INCIDENTS=100000]
// RAVENLY_TEST_DATABASE_URL names the PostgreSQL superuser URL; every process
// and socket stays on 127.0.0.1.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../tests/app/peering/cluster_site.h"
#include "db/transaction.h"

namespace {

using namespace ravenly;
using namespace ravenly::test;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t i = std::min(values.size() - 1, std::size_t(p * double(values.size() - 1) + 0.5));
  return values[i];
}

std::string alertId(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "alt_bench_%07d", i);
  return buf;
}

constexpr std::string_view kInsertAlert = R"(
INSERT INTO alerts(id, workspace_id, source_id, fingerprint, state, severity, revision, data)
VALUES ($1, $2, $3, $1, 'firing', 'critical', 1,
        jsonb_build_object('id', $1::text, 'title', 'Disk full on db' || $4::text,
                           'state', 'firing', 'severity', 'critical', 'revision', 1,
                           'count', 1)))";

void liveChanges(int changes, int rate) {
  ClusterSite a("alpha", 10), b("beta", 20);
  joinPair(a, b);
  std::string ws = a.admin().workspaceId;
  std::string source = a.text(
      "INSERT INTO sources(id, workspace_id, name, kind, token_hash, token_hint) VALUES "
      "('src_bench', $1, 'bench', 'generic', 'bench-token-hash', 'bench') RETURNING id",
      ws);
  if (!waitUntil([&] { return b.count("SELECT count(*) FROM sources WHERE id='src_bench'") == 1; },
                 60s)) {
    std::fprintf(stderr, "the source never reached the second site\n");
    std::exit(1);
  }

  std::vector<Steady::time_point> committed(changes + 1), seen(changes + 1);
  std::atomic<int> written{0};
  std::atomic<bool> done{false};

  std::thread watcher([&] {
    db::Pool& pool = b.pool();
    int last = 0;
    auto until = Steady::now() + 10min;
    while (last < changes && Steady::now() < until) {
      auto r = pool.exec(Context(),
                         "SELECT id FROM alerts WHERE id >= 'alt_bench_' AND id < 'alt_bench`' "
                         "ORDER BY id DESC LIMIT 1");
      auto now = Steady::now();
      if (!r.empty()) {
        int newest = std::atoi(r.text(0, 0).c_str() + 10);
        for (int i = last + 1; i <= newest; ++i) seen[i] = now;
        last = std::max(last, newest);
      }
      std::this_thread::sleep_for(2ms);
    }
    done = true;
  });

  db::Pool& pool = a.pool();
  auto start = Steady::now();
  auto interval = std::chrono::nanoseconds(1'000'000'000LL / std::max(rate, 1));
  for (int i = 1; i <= changes; ++i) {
    auto due = start + i * interval;
    if (rate > 0 && Steady::now() < due) std::this_thread::sleep_until(due);
    pool.exec(Context(), kInsertAlert, alertId(i), ws, source, std::to_string(i % 97));
    committed[i] = Steady::now();
    written = i;
  }
  auto writeEnd = Steady::now();
  watcher.join();

  std::vector<double> lags;
  int missing = 0;
  for (int i = 1; i <= changes; ++i) {
    if (seen[i] == Steady::time_point{}) {
      ++missing;
      continue;
    }
    lags.push_back(std::max(0.0, ms(seen[i] - committed[i])));
  }
  double writeSeconds = ms(writeEnd - start) / 1000;
  Steady::time_point lastSeen = *std::max_element(seen.begin() + 1, seen.end());
  double applySeconds = ms(lastSeen - committed[1]) / 1000;
  std::printf("live changes: %d alert rows written on alpha in %.2f s (%.0f/s, target %d/s)\n",
              changes, writeSeconds, changes / writeSeconds, rate);
  std::printf("  applied on beta: %d in %.2f s from the first commit (%.0f changes/s)%s\n",
              changes - missing, applySeconds, (changes - missing) / applySeconds,
              missing ? ", SOME NEVER ARRIVED" : "");
  std::printf("  lag commit -> visible on beta: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
              percentile(lags, 0.5), percentile(lags, 0.99), percentile(lags, 1.0));
  std::printf("  beta's link: %s\n",
              b.text("SELECT format('applied %s, conflicts %s, pull_error %L', applied, "
                     "conflicts, pull_error) FROM peer_links WHERE site_id='alpha'")
                  .c_str());
}

constexpr std::string_view kFillIncidents = R"(
INSERT INTO sources(id, workspace_id, name, kind, token_hash, token_hint)
VALUES ('src_snap', $1, 'snapshot', 'generic', 'snap-token-hash', 'snap');
)";

void snapshotCopy(int incidents) {
  ClusterSite origin("origin", 10), fresh("fresh", 20);
  origin.setUp();
  std::string ws = origin.admin().workspaceId;
  auto fillStart = Steady::now();
  origin.sql(kFillIncidents, ws);
  origin.sql(
      "INSERT INTO alerts(id, workspace_id, source_id, fingerprint, state, severity, revision, "
      "data, created_at) "
      "SELECT 'alt_snap_' || g, $1, 'src_snap', 'fp-' || g, "
      "CASE WHEN g % 10 = 0 THEN 'firing' ELSE 'resolved' END, 'critical', 2, "
      "jsonb_build_object('id', 'alt_snap_' || g, 'title', 'Disk full on db' || (g % 97), "
      "'state', CASE WHEN g % 10 = 0 THEN 'firing' ELSE 'resolved' END, 'severity', 'critical', "
      "'revision', 2, 'count', 1 + g % 7, 'labels', jsonb_build_object('host', 'db' || (g % 97), "
      "'service', 'svc-' || (g % 30))), now() - make_interval(secs => g) "
      "FROM generate_series(1, $2::int) g",
      ws, incidents);
  origin.sql(
      "INSERT INTO timeline(workspace_id, alert_id, kind, actor, revision, detail) "
      "SELECT $1, 'alt_snap_' || g, 'opened', 'source', 1, 'Opened by the source' "
      "FROM generate_series(1, $2::int) g",
      ws, incidents);
  std::printf("snapshot: %d incidents (%d alert rows and as many timeline rows) filled in %.1f s\n",
              incidents, incidents, ms(Steady::now() - fillStart) / 1000);
  origin.enable();
  std::string token = origin.issueJoinToken();
  auto joinStart = Steady::now();
  auto joined = fresh.joinWith(token);
  if (joined.status != 202) {
    std::fprintf(stderr, "join failed: %d %s\n", joined.status, joined.body.c_str());
    std::exit(1);
  }
  bool active = waitUntil([&] { return fresh.state() == "active"; }, 15min);
  double seconds = ms(Steady::now() - joinStart) / 1000;
  std::int64_t copied = fresh.count("SELECT count(*) FROM alerts WHERE source_id='src_snap'");
  std::int64_t rows = fresh.count(
      "SELECT (SELECT count(*) FROM alerts) + (SELECT count(*) FROM timeline) + "
      "(SELECT count(*) FROM audit)");
  std::printf(
      "  join answered -> fresh site active: %.1f s%s; %lld incidents copied, %lld rows "
      "of alerts, timeline and audit (%.0f rows/s)\n",
      seconds, active ? "" : " (NOT ACTIVE: gave up)", static_cast<long long>(copied),
      static_cast<long long>(rows), double(rows) / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  int changes = argc > 1 ? std::atoi(argv[1]) : 10000;
  int rate = argc > 2 ? std::atoi(argv[2]) : 1000;
  int incidents = argc > 3 ? std::atoi(argv[3]) : 100000;
  if (adminURL().empty()) {
    std::fprintf(stderr, "set RAVENLY_TEST_DATABASE_URL to a PostgreSQL superuser URL\n");
    return 2;
  }
  try {
    liveChanges(changes, rate);
    snapshotCopy(incidents);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "replication bench failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
