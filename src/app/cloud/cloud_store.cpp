/*
 * Runs the SQL behind hosted sign-up and the hosted account answer. Sign-up takes the lock, counts
 * the registrations and then inserts its own row, all in one transaction, so the count it compared
 * still holds at commit. The two reads take no lock.
 */
#include "app/cloud/cloud_store.h"

#include "db/advisory_lock.h"
#include "db/locks.h"

namespace ravenly {
namespace {

constexpr std::string_view kCountAccounts = "SELECT count(*) FROM cloud_accounts";
constexpr std::string_view kInsertAccount = "INSERT INTO cloud_accounts (workspace_id) VALUES ($1)";

// The inner join yields no row for a workspace without a registration, which becomes an empty
// optional.
constexpr std::string_view kAccount = R"sql(
SELECT w.id AS workspace_id, w.name, now() AS server_time
  FROM cloud_accounts c JOIN workspaces w ON w.id = c.workspace_id
 WHERE c.workspace_id = $1)sql";

// Test incidents are the ones a source's test call opens.
constexpr std::string_view kLatestTest = R"sql(
SELECT data FROM alerts
 WHERE workspace_id = $1
   AND data ->> 'service' = 'ravenly-test'
   AND data -> 'labels' ->> 'test' = 'true'
 ORDER BY created_at DESC, id DESC
 LIMIT 1)sql";

}  // namespace

void CloudStore::lockSignups(db::Tx& tx) { db::lockForTransaction(tx, db::kCloudSignupLock); }

std::int64_t CloudStore::countAccounts(db::Executor& db) {
  // An ungrouped count(*) returns exactly one row, so cell (0, 0) exists even for an empty table.
  return db.exec(kCountAccounts).int64(0, 0);
}

void CloudStore::insertAccount(db::Executor& db, std::string_view workspaceId) {
  db.exec(kInsertAccount, workspaceId);
}

std::optional<CloudStore::Account> CloudStore::account(db::Executor& db,
                                                       std::string_view workspaceId) {
  return db.exec(kAccount, workspaceId).optionalOne<Account>();
}

std::optional<boost::json::value> CloudStore::latestTest(db::Executor& db,
                                                         std::string_view workspaceId) {
  // Equal created_at values are ordered by id, so the pick is stable.
  auto rows = db.exec(kLatestTest, workspaceId);
  if (rows.empty()) return std::nullopt;
  return rows.json(0, 0);
}

}  // namespace ravenly
