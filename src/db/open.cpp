#include "db/open.h"

#include <cstdint>

#include "db/advisory_lock.h"
#include "db/error.h"
#include "db/locks.h"
#include "db/transaction.h"

namespace ravenly::db {
namespace {

constexpr std::string_view kUndefinedTable = "42P01";

// Whether the database records every version up to this binary's (a later
// one, from a newer binary, changes nothing); false for an empty database.
bool schemaCurrent(Pool& pool, const Context& ctx) {
  try {
    return pool
               .exec(ctx,
                     "SELECT count(DISTINCT version) FROM schema_migrations "
                     "WHERE version BETWEEN 1 AND $1",
                     kSchemaVersion)
               .int64(0, 0) == kSchemaVersion;
  } catch (const Error& e) {
    if (e.sqlstate == kUndefinedTable) return false;
    throw;
  }
}

}  // namespace

std::unique_ptr<Pool> Open(const Context& ctx, std::string_view url) {
  auto pool = std::make_unique<Pool>(url);
  try {
    // Every schema change is a new version, so a database recording all of
    // ours holds everything the script would create. One that is behind runs
    // the whole script under the lock, which a concurrent starter waits on.
    if (schemaCurrent(*pool, ctx)) return pool;
    Tx tx(*pool, ctx);
    // Starting is the one place where waiting is right: for another starter
    // to finish, and for the script however long it takes.
    tx.execScript("SET LOCAL lock_timeout = 0; SET LOCAL statement_timeout = 0");
    // A second starter (an api and a worker started together) waits here
    // until the first has committed, then finds everything in place.
    lockForTransaction(tx, kMigrationLock);
    // Repeated runs raise a NOTICE for every object that already exists;
    // they are noise, not news.
    tx.execScript("SET LOCAL client_min_messages = warning");
    tx.execScript(kMigrationScript);
    tx.commit();
  } catch (...) {
    pool->close();
    throw;
  }
  return pool;
}

}  // namespace ravenly::db
