#include "db/open.h"

#include "db/advisory_lock.h"
#include "db/locks.h"
#include "db/transaction.h"

namespace ravenly::db {

std::unique_ptr<Pool> Open(const Context& ctx, std::string_view url) {
  auto pool = std::make_unique<Pool>(url);
  try {
    pool->ping(ctx);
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
