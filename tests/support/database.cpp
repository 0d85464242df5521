/*
 * Gives each test its own PostgreSQL database and drops it afterwards. The first migrated
 * TestDatabase in a process makes sure that a template exists, and each migrated one is then
 * cloned from it instead of running the migrations again. HeldLock keeps a transaction open while
 * awaitWaiters polls the server's lock tables.
 */
#include "support/database.h"

#include <gtest/gtest.h>

#include <boost/url.hpp>
#include <cstdlib>
#include <thread>

#include "core/ids.h"
#include "db/error.h"
#include "db/open.h"
#include "db/transaction.h"

namespace ravenly::test {
namespace {

// Serialises template creation across the test processes that ctest runs in parallel.
constexpr long long kTemplateLock = 7310001;

// Named by the migration script's hash, so a changed script gets a new template.
std::string templateName() { return "ravenly_tpl_" + hash(db::kMigrationScript).substr(0, 16); }

void ensureTemplate() {
  static std::once_flag once;
  std::call_once(once, [] {
    db::Pool admin(adminURL());
    Context ctx;
    // Advisory locks belong to a session, so lock and unlock must use this same connection.
    auto conn = admin.acquire(ctx);
    conn->exec(ctx, "SELECT pg_advisory_lock($1)", kTemplateLock);
    try {
      // Checked under the lock, since another process may have built it meanwhile.
      auto exists = conn->exec(ctx, "SELECT 1 FROM pg_database WHERE datname=$1", templateName());
      if (exists.empty()) {
        std::string building = templateName() + "_build";
        // Clears what an interrupted build left behind.
        conn->exec(ctx, "DROP DATABASE IF EXISTS " + building + " WITH (FORCE)");
        conn->exec(ctx, "CREATE DATABASE " + building);
        {
          auto pool = db::Open(ctx, withDatabase(adminURL(), building));
          // PostgreSQL refuses to rename a database that has open sessions.
          pool->close();
        }
        // Renaming last means the final name never shows a half-built template.
        conn->exec(ctx, "ALTER DATABASE " + building + " RENAME TO " + templateName());
      }
    } catch (...) {
      conn->exec(ctx, "SELECT pg_advisory_unlock($1)", kTemplateLock);
      throw;
    }
    conn->exec(ctx, "SELECT pg_advisory_unlock($1)", kTemplateLock);
  });
}

}  // namespace

std::string adminURL() {
  const char* url = std::getenv("RAVENLY_TEST_DATABASE_URL");
  return url ? url : "";
}

std::string withDatabase(const std::string& url, const std::string& name) {
  boost::urls::url u(url);
  // Only the path changes; query options stay: "/postgres?a=1" becomes "/t_x?a=1".
  u.set_path("/" + name);
  return std::string(u.buffer());
}

TestDatabase::TestDatabase(bool migrated) {
  if (adminURL().empty()) throw std::runtime_error("RAVENLY_TEST_DATABASE_URL is not set");
  if (migrated) ensureTemplate();
  name_ = newID("t_").substr(0, 26);
  db::Pool admin(adminURL());
  Context ctx;
  std::string sql = "CREATE DATABASE " + name_;
  if (migrated) sql += " TEMPLATE " + templateName();
  // Concurrent clones of one template can collide briefly; try again.
  for (int attempt = 0;; ++attempt) {
    try {
      admin.exec(ctx, sql);
      break;
    } catch (const db::Error&) {
      // Gives up on the 21st failure, after 20 pauses of 100 ms.
      if (attempt >= 20) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  url_ = withDatabase(adminURL(), name_);
}

TestDatabase::~TestDatabase() {
  // Users of this pool, such as a HeldLock, must be gone before this point.
  if (pool_) pool_->close();
  pool_.reset();
  try {
    db::Pool admin(adminURL());
    admin.exec(Context(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (const std::exception&) {
    // Ignored on purpose: the cluster is thrown away after the run.
  }
}

db::Pool& TestDatabase::pool() {
  if (!pool_) pool_ = std::make_unique<db::Pool>(url_);
  return *pool_;
}

HeldLock::HeldLock(db::Pool& pool, std::string_view lockSQL) : pool_(pool) {
  tx_ = std::make_unique<db::Tx>(pool, Context());
  // The lock lasts until the transaction ends.
  tx_->exec(lockSQL);
}

void HeldLock::awaitWaiters(int n, std::string_view statement) {
  constexpr std::string_view kWaiting = R"sql(
SELECT count(DISTINCT l.pid) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid
 WHERE NOT l.granted AND a.datname = current_database() AND ($1::text = '' OR a.query = $1::text))sql";
  const std::string wanted(statement);
  // Polls for at least 20 seconds (4000 pauses of 5 ms); a timeout records a failure but does not
  // stop the test.
  for (int i = 0; i < 4000; ++i) {
    if (pool_.exec(Context(), kWaiting, wanted).int64(0, 0) >= n) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "requests never queued behind the lock";
}

}  // namespace ravenly::test
