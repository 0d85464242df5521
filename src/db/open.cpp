#include "db/open.h"

namespace ravenly::db {

std::unique_ptr<Pool> Open(const Context& ctx, std::string_view url) {
  auto pool = std::make_unique<Pool>(url);
  try {
    pool->ping(ctx);
    Tx tx(*pool, ctx);
    tx.exec("SELECT pg_advisory_xact_lock(483219704)");
    tx.execScript(kMigrationScript);
    tx.commit();
  } catch (...) {
    pool->close();
    throw;
  }
  return pool;
}

}  // namespace ravenly::db
