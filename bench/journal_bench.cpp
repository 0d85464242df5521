// The change journal under load, against a real PostgreSQL.
//
//   RAVENLY_BENCH_DATABASE_URL (or RAVENLY_TEST_DATABASE_URL) names a server
//   and a database to connect to for administration; the benchmark creates
//   its own database there, fills it and drops it at the end.
//
// Reading: readJournal pages of 500 entries from a journal of 1,000,000
// realistic entries (alert rows of about 600 bytes of JSON). The reference is
// the same range query with libpq alone, values left as text: the floor any
// reader pays; readJournal adds the safe-head queries and the JSON parsing.
//
// Writing: the cost the capture trigger adds to a plain single-row insert in
// its own transaction, and to one statement inserting 100 rows, with peering
// on (journalled) against peering off (the trigger returns at once).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "app/peering/journal.h"
#include "core/config.h"
#include "db/open.h"

namespace {

using ravenly::Context;

constexpr std::int64_t kJournalSize = 1000000;
constexpr std::int64_t kPage = 500;

struct Bench {
  std::string adminURL;
  std::string name;
  std::unique_ptr<ravenly::db::Pool> pool;
};
Bench* bench = nullptr;

std::string withDatabase(const std::string& url, const std::string& name) {
  auto slash = url.find('/', url.find("://") + 3);
  auto query = url.find('?');
  std::string tail = query == std::string::npos ? "" : url.substr(query);
  return url.substr(0, slash) + "/" + name + tail;
}

constexpr std::string_view kFill = R"sql(
INSERT INTO peer_changes(origin,tbl,pk,op,"row",version)
SELECT 'beta','alerts',jsonb_build_object('id','al_'||g),'U',
       jsonb_build_object(
         'id','al_'||g,'workspace_id','ws_0123456789abcdef','source_id','src_0123456789',
         'fingerprint',md5(g::text),'state','firing','severity','critical','revision',3,
         'created_at','2026-03-01T10:15:30.123456+00:00',
         'updated_at','2026-03-01T10:17:02.654321+00:00',
         'data',jsonb_build_object(
           'title','p99 latency above 2s on api-'||g,
           'description','The 99th percentile of request latency has been above 2 seconds for 10 minutes. Check the database pool.',
           'labels',jsonb_build_object('job','api','instance','api-'||g||'.prod:9100','env','prod','team','payments'),
           'ack_deadline','2026-03-01T10:20:30Z','assignee','')),
       1772360130000000+g
  FROM generate_series(1,$1) g)sql";

void BM_ReadJournalPage(benchmark::State& state) {
  Context ctx;
  std::int64_t after = 0;
  for (auto _ : state) {
    auto page = ravenly::readJournal(*bench->pool, ctx, "gamma", after, kPage);
    if (page.changes.size() != kPage) state.SkipWithError("short page");
    after = page.next >= kJournalSize ? 0 : page.next;
    benchmark::DoNotOptimize(page);
  }
  state.SetItemsProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_ReadJournalPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReferenceRangeQuery(benchmark::State& state) {
  Context ctx;
  auto conn = bench->pool->acquire(ctx);
  std::int64_t after = 0;
  for (auto _ : state) {
    auto rows = conn->exec(ctx,
                           "SELECT seq,origin,tbl,pk,op,row,version FROM peer_changes "
                           "WHERE seq>$1 AND seq<=$2 AND origin<>$3 ORDER BY seq LIMIT $4",
                           after, kJournalSize, "gamma", kPage);
    if (rows.rows() != kPage) state.SkipWithError("short page");
    after += kPage;
    if (after >= kJournalSize) after = 0;
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_ReferenceRangeQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

void setPeering(bool on) {
  Context ctx;
  bench->pool->exec(ctx, "DELETE FROM peer_self");
  if (on) bench->pool->exec(ctx, "INSERT INTO peer_self(site_id) VALUES('alpha')");
}

// state.range(0): 1 = peering on, 0 = off; state.range(1): rows per statement.
void BM_Insert(benchmark::State& state) {
  bool journalled = state.range(0) == 1;
  std::int64_t rows = state.range(1);
  setPeering(journalled);
  Context ctx;
  auto conn = bench->pool->acquire(ctx);
  static std::int64_t next = 0;
  for (auto _ : state) {
    std::int64_t from = next;
    next += rows;
    conn->exec(ctx,
               "INSERT INTO workspaces(id,name) "
               "SELECT 'ws_'||g,'Workspace '||g FROM generate_series($1::bigint,$2::bigint) g",
               from, from + rows - 1);
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.SetLabel(journalled ? "journalled" : "peering off");
}
BENCHMARK(BM_Insert)
    ->ArgsProduct({{0, 1}, {1, 100}})
    ->ArgNames({"journalled", "rows"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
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
  b.name = "ravenly_journal_bench_" + std::to_string(getpid());
  Context ctx;
  ravenly::db::Pool admin(b.adminURL);
  admin.exec(ctx, "CREATE DATABASE " + b.name);
  int status = 0;
  try {
    b.pool = ravenly::db::Open(ctx, withDatabase(b.adminURL, b.name));
    std::cerr << "filling the journal with " << kJournalSize << " entries...\n";
    b.pool->exec(ctx, kFill, kJournalSize);
    b.pool->exec(ctx, "VACUUM ANALYZE peer_changes");
    // Write the fill out now rather than during the measurements. Needs a
    // superuser; without one the figures just carry more noise.
    try {
      b.pool->exec(ctx, "CHECKPOINT");
    } catch (const std::exception&) {
    }
    b.pool->exec(ctx, "INSERT INTO peer_self(site_id) VALUES('alpha')");
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    std::cerr << "journal_bench: " << e.what() << "\n";
    status = 1;
  }
  if (b.pool) b.pool->close();
  b.pool.reset();
  admin.exec(ctx, "DROP DATABASE IF EXISTS " + b.name + " WITH (FORCE)");
  benchmark::Shutdown();
  return status;
}
