// The database layer: transactions, savepoints, cancellation and the pool.
#include <gtest/gtest.h>

#include "db/error.h"
#include "db/transaction.h"
#include "support/database.h"

namespace ravenly {
namespace {

struct Row {
  std::int64_t id = 0;
  std::optional<std::string> shownName;
  bool active = false;
  std::optional<Time> seenAt;
  boost::json::value data;
};
BOOST_DESCRIBE_STRUCT(Row, (), (id, shownName, active, seenAt, data))

using namespace std::chrono_literals;
using test::TestDatabase;

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RAVENLY_REQUIRE_DATABASE();
    database_ = std::make_unique<TestDatabase>(/*migrated=*/false);
    pool().execScript(Context(), "CREATE TABLE t (id int PRIMARY KEY, v text)");
  }
  db::Pool& pool() { return database_->pool(); }
  std::int64_t count() { return pool().exec(Context(), "SELECT count(*) FROM t").int64(0, 0); }
  std::unique_ptr<TestDatabase> database_;
};

// Fields are read by column name, whatever the order of the SELECT; a
// missing column or an unexpected row count is an error, not a shifted or
// default value.
TEST_F(DbTest, RowsAreReadIntoStructsByColumnName) {
  auto rows = pool().exec(Context(), R"sql(
SELECT '{"k": 1}'::jsonb AS data, NULL::timestamptz AS seen_at, 'x' AS unused,
       v AS shown_name, true AS active, id
  FROM (VALUES (1, 'one'), (2, NULL)) AS s(id, v) ORDER BY id)sql");
  auto all = rows.all<Row>();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, 1);
  EXPECT_EQ(all[0].shownName, "one");
  EXPECT_TRUE(all[0].active);
  EXPECT_FALSE(all[0].seenAt);
  EXPECT_EQ(all[0].data.at("k").as_int64(), 1);
  EXPECT_EQ(all[1].id, 2);
  EXPECT_FALSE(all[1].shownName);

  auto seen = pool().exec(Context(), R"sql(
SELECT 7 AS id, 'n' AS shown_name, false AS active,
       '2026-01-02 03:04:05+00'::timestamptz AS seen_at, 'null'::jsonb AS data)sql");
  auto one = seen.one<Row>();
  EXPECT_EQ(one.id, 7);
  ASSERT_TRUE(one.seenAt);
  EXPECT_EQ(*one.seenAt, parsePostgresTime("2026-01-02 03:04:05+00"));
  EXPECT_TRUE(seen.optionalOne<Row>());

  EXPECT_FALSE(pool().exec(Context(), "SELECT 1 AS id WHERE false").optionalOne<Row>());
  EXPECT_THROW(rows.one<Row>(), db::Error);
  EXPECT_THROW(rows.optionalOne<Row>(), db::Error);
  try {
    pool().exec(Context(), "SELECT 1 AS id, 'a' AS \"shownName\"").all<Row>();
    FAIL() << "a missing column must be an error";
  } catch (const db::Error& e) {
    EXPECT_NE(std::string(e.what()).find("shown_name"), std::string::npos) << e.what();
  }
}

TEST_F(DbTest, TransactionsRollBackUnlessCommitted) {
  {
    db::Tx tx(pool(), Context());
    tx.exec("INSERT INTO t VALUES ($1, $2)", 1, "a");
  }
  EXPECT_EQ(count(), 0);
  {
    db::Tx tx(pool(), Context());
    tx.exec("INSERT INTO t VALUES ($1, $2)", 1, "a");
    {
      db::Savepoint sp(tx, "first_step");
      tx.exec("INSERT INTO t VALUES ($1, $2)", 2, nullptr);
    }  // rolled back to the savepoint
    db::Savepoint kept(tx, "kept");
    tx.exec("INSERT INTO t VALUES ($1, $2)", 3, std::optional<std::string>("c"));
    kept.release();
    tx.commit();
  }
  auto rows = pool().exec(Context(), "SELECT id, v FROM t ORDER BY id");
  ASSERT_EQ(rows.rows(), 2);
  EXPECT_EQ(rows.int64(0, 0), 1);
  EXPECT_EQ(rows.int64(1, 0), 3);
  EXPECT_EQ(rows.optText(1, 1), "c");
}

TEST_F(DbTest, ErrorsCarrySQLStateAndLeaveNoTransactionOpen) {
  pool().exec(Context(), "INSERT INTO t VALUES (1, 'a')");
  try {
    db::Tx tx(pool(), Context());
    tx.exec("INSERT INTO t VALUES (1, 'dup')");
    FAIL() << "duplicate accepted";
  } catch (const db::Error& e) {
    EXPECT_EQ(e.sqlstate, "23505");
    EXPECT_NE(std::string(e.what()).find("SQLSTATE 23505"), std::string::npos);
  }
  // A borrower that walks away inside a transaction: the pool ends it.
  {
    auto conn = pool().acquire(Context());
    conn->execScript(Context(), "BEGIN; INSERT INTO t VALUES (2, 'left open')");
  }
  EXPECT_EQ(count(), 1);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(pool().acquire(Context())->idleInTransaction());
}

// A statement with parameters is prepared once per connection. One the
// server forgot, or whose result columns changed, runs again prepared afresh
// outside a transaction; inside one it fails the transaction as busy (the
// caller may try again), never silently skipped.
TEST_F(DbTest, StatementsArePreparedOnceAndPreparedAgainWhenStale) {
  constexpr std::string_view kSelect = "SELECT * FROM t WHERE id = $1";
  pool().exec(Context(), "INSERT INTO t VALUES (1, 'a')");
  auto conn = pool().acquire(Context());
  auto prepared = [&] {
    return conn->exec(Context(), "SELECT count(*) FROM pg_prepared_statements").int64(0, 0);
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(conn->exec(Context(), kSelect, 1).rows(), 1);
  EXPECT_EQ(prepared(), 1);
  EXPECT_EQ(conn->preparedCount(), 1u);

  conn->exec(Context(), "DEALLOCATE ALL");
  EXPECT_EQ(conn->exec(Context(), kSelect, 1).rows(), 1);
  EXPECT_EQ(prepared(), 1);

  conn->exec(Context(), "ALTER TABLE t ADD COLUMN w text");
  EXPECT_EQ(conn->exec(Context(), kSelect, 1).columns(), 3);

  conn->exec(Context(), "ALTER TABLE t DROP COLUMN w");
  conn->execScript(Context(), "BEGIN");
  try {
    conn->exec(Context(), kSelect, 1);
    FAIL() << "a stale plan inside a transaction must fail it";
  } catch (const db::Error& e) {
    EXPECT_TRUE(db::isBusy(e)) << e.what();
  }
  conn->execScript(Context(), "ROLLBACK");
  EXPECT_EQ(conn->exec(Context(), kSelect, 1).columns(), 2);
}

TEST_F(DbTest, DeadlinesAndCancellationStopAQuery) {
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(pool().exec(Context().withTimeout(300ms), "SELECT pg_sleep(30)"), db::Error);
  Context cancelled;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancelled.cancel();
  });
  try {
    pool().exec(cancelled, "SELECT pg_sleep(30)");
    ADD_FAILURE() << "not cancelled";
  } catch (const db::Error& e) {
    EXPECT_STREQ(e.what(), "context canceled");
  }
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // The connection that was cancelled is clean for its next user.
  EXPECT_EQ(pool().exec(Context(), "SELECT 41 + 1").int64(0, 0), 42);
}

TEST_F(DbTest, PoolSizeComesFromTheURL) {
  db::Pool small(database_->url() + "&pool_max_conns=2");
  auto a = small.acquire(Context());
  auto b = small.acquire(Context());
  // Full: a third borrower waits, and gives up at its deadline.
  EXPECT_THROW(small.acquire(Context().withTimeout(200ms)), db::Error);
  EXPECT_EQ(small.waiting(), 0u);
}

TEST_F(DbTest, WaitingBorrowersAreServedInArrivalOrder) {
  db::Pool single(database_->url() + "&pool_max_conns=1");
  auto held = std::make_unique<db::Lease>(single.acquire(Context()));
  std::mutex mutex;
  std::vector<int> order;
  auto borrower = [&](int id) {
    return std::thread([&, id] {
      auto lease = single.acquire(Context());
      std::lock_guard lock(mutex);
      order.push_back(id);
    });
  };
  auto waitFor = [&](std::size_t n) {
    while (single.waiting() < n) std::this_thread::sleep_for(1ms);
  };
  std::vector<std::thread> threads;
  for (int id = 1; id <= 3; ++id) {
    threads.push_back(borrower(id));
    waitFor(static_cast<std::size_t>(id));
  }
  held.reset();  // the connection goes to the oldest waiter, then on down the line
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace ravenly
