#pragma once
// A fresh PostgreSQL database per test, cloned from a migrated template.
// The server comes from RAVENLY_TEST_DATABASE_URL (set by scripts/test.sh);
// without it the tests that need a database are skipped.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "db/transaction.h"

namespace ravenly::test {

// The admin URL of the test cluster, or empty when none is configured.
std::string adminURL();

// `url` with its database name replaced.
std::string withDatabase(const std::string& url, const std::string& name);

class TestDatabase {
 public:
  // migrated: clone the migrated template; otherwise an empty database.
  explicit TestDatabase(bool migrated = true);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }
  // A pool on this database (made on first use).
  db::Pool& pool();

 private:
  std::string name_;
  std::string url_;
  std::unique_ptr<db::Pool> pool_;
};

// Skips the current test when no test cluster is configured.
#define RAVENLY_REQUIRE_DATABASE()                            \
  do {                                                        \
    if (::ravenly::test::adminURL().empty())                  \
      GTEST_SKIP() << "RAVENLY_TEST_DATABASE_URL is not set"; \
  } while (0)

// A lock held by the test in its own transaction, so that requests can be
// lined up behind it and then released together: the window a guarantee
// protects is then always hit instead of by luck.
class HeldLock {
 public:
  HeldLock(db::Pool& pool, std::string_view lockSQL);
  // Waits until `n` other sessions of this database wait for a lock; with
  // `statement`, only sessions waiting in that statement count (a server's
  // background work may queue behind the lock too).
  void awaitWaiters(int n, std::string_view statement = {});
  void release() { tx_.reset(); }

 private:
  db::Pool& pool_;
  std::unique_ptr<db::Tx> tx_;
};

// A fixture with a fresh migrated database per test.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RAVENLY_REQUIRE_DATABASE();
    database_ = std::make_unique<TestDatabase>();
  }
  db::Pool& pool() { return database_->pool(); }
  TestDatabase& database() { return *database_; }

 private:
  std::unique_ptr<TestDatabase> database_;
};

}  // namespace ravenly::test
