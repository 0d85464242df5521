/*
 * Runs the SQL for workspaces and users, one constant statement per method, with values passed as
 * bound parameters. Methods taking an Executor work alone or inside a transaction; the lock, the
 * two re-checks and the two updates demand a Tx. Within that transaction the order is lock,
 * re-check, update, since a check made before the lock could be outdated when the update runs. A
 * missing row is reported as false or an empty optional.
 */
#include "app/identity/user_store.h"

namespace ravenly {
namespace {

constexpr std::string_view kInsertWorkspace = "INSERT INTO workspaces (id, name) VALUES ($1, $2)";

constexpr std::string_view kInsertUser = R"sql(
INSERT INTO users (id, workspace_id, email, name, password_hash, role)
VALUES ($1, $2, $3, $4, $5, $6))sql";

constexpr std::string_view kCountUsers = "SELECT count(*) FROM users";
// Matches exactly, across all workspaces and disabled users too, so the address must already be
// normalized. A free answer reserves nothing: a concurrent insert can still take the address.
constexpr std::string_view kEmailTaken = "SELECT 1 FROM users WHERE email = $1";

// A member's row as a User: no session, so no device.
constexpr std::string_view kListUsers = R"sql(
SELECT id, workspace_id, email, name, role, '' AS device_id, disabled
  FROM users WHERE workspace_id = $1 ORDER BY created_at, id)sql";

// A disabled user yields no row, so sign-in treats the account like an unknown address.
constexpr std::string_view kFindSignInUser = R"sql(
SELECT id, workspace_id, email, name, role, '' AS device_id, disabled, password_hash
  FROM users WHERE email = $1 AND NOT disabled)sql";

constexpr std::string_view kPasswordHash =
    "SELECT password_hash FROM users WHERE id = $1 AND workspace_id = $2 AND NOT disabled";

// The row lock lasts until the transaction ends. An unknown id matches no row and therefore locks
// nothing.
constexpr std::string_view kLockWorkspace = "SELECT id FROM workspaces WHERE id = $1 FOR UPDATE";

// The LEFT JOIN keeps sessions that have no device. For a device session whose device row is gone,
// d.revoked is NULL, the comparison is not true, and the check fails.
constexpr std::string_view kStillAdmin = R"sql(
SELECT 1
  FROM users u
  JOIN sessions s ON s.user_id = u.id
  LEFT JOIN devices d ON d.id = s.device_id
 WHERE u.id = $1 AND u.workspace_id = $2 AND u.role = 'admin' AND NOT u.disabled
   AND s.token_hash = $3 AND s.expires_at > now()
   AND (s.device_id IS NULL OR d.revoked = false))sql";

// With $4 false the role condition holds for any role; with true it requires admin. Device
// sessions are excluded outright, so devices need no join.
constexpr std::string_view kStillHoldsPassword = R"sql(
SELECT 1
  FROM users u
  JOIN sessions s ON s.user_id = u.id
 WHERE u.id = $1 AND u.workspace_id = $2 AND NOT u.disabled AND u.password_hash = $3
   AND (NOT $4::boolean OR u.role = 'admin')
   AND s.token_hash = $5 AND s.expires_at > now() AND s.device_id IS NULL)sql";

// A NULL parameter keeps the column's value: $3 true with $4 NULL disables the user and leaves the
// role alone. The casts give such parameters a type.
constexpr std::string_view kUpdateAccess = R"sql(
UPDATE users
   SET disabled = COALESCE($3::boolean, disabled),
       role = COALESCE($4::text, role)
 WHERE id = $1 AND workspace_id = $2)sql";

constexpr std::string_view kSetPassword =
    "UPDATE users SET password_hash = $3 WHERE id = $1 AND workspace_id = $2";

// The sign-in row's hash, read beside the User of the same row.
struct StoredPassword {
  std::string passwordHash;
};
BOOST_DESCRIBE_STRUCT(StoredPassword, (), (passwordHash))

}  // namespace

void UserStore::insertWorkspace(db::Executor& db, std::string_view id, std::string_view name) {
  db.exec(kInsertWorkspace, id, name);
}

void UserStore::insert(db::Executor& db, const User& user, std::string_view passwordHash) {
  // Arguments follow the statement's column order, with the hash before the role. The disabled and
  // device_id fields of the user are not written.
  db.exec(kInsertUser, user.id, user.workspace_id, user.email, user.name, passwordHash, user.role);
}

std::int64_t UserStore::countAll(db::Executor& db) { return db.exec(kCountUsers).int64(0, 0); }

bool UserStore::emailTaken(db::Executor& db, std::string_view email) {
  return !db.exec(kEmailTaken, email).empty();
}

std::vector<User> UserStore::list(db::Executor& db, std::string_view workspaceId) {
  return db.exec(kListUsers, workspaceId).all<User>();
}

std::optional<UserStore::Credentials> UserStore::findForSignIn(db::Executor& db,
                                                               std::string_view email) {
  auto rows = db.exec(kFindSignInUser, email);
  auto user = rows.optionalOne<User>();
  if (!user) return std::nullopt;
  // The same row is decoded twice because User has no hash field, which keeps the hash out of
  // anything encoded from a User. The check above guarantees that one() has a row.
  return Credentials{std::move(*user), rows.one<StoredPassword>().passwordHash};
}

std::optional<std::string> UserStore::passwordHash(db::Executor& db, std::string_view userId,
                                                   std::string_view workspaceId) {
  auto rows = db.exec(kPasswordHash, userId, workspaceId);
  if (rows.empty()) return std::nullopt;
  return rows.text(0, 0);
}

void UserStore::lockWorkspace(db::Tx& tx, std::string_view workspaceId) {
  tx.exec(kLockWorkspace, workspaceId);
}

bool UserStore::stillAdmin(db::Tx& tx, const Caller& caller) {
  return !tx.exec(kStillAdmin, caller.userId, caller.workspaceId, caller.sessionHash).empty();
}

bool UserStore::stillHoldsPassword(db::Tx& tx, const Caller& caller, std::string_view passwordHash,
                                   bool mustBeAdmin) {
  return !tx.exec(kStillHoldsPassword, caller.userId, caller.workspaceId, passwordHash, mustBeAdmin,
                  caller.sessionHash)
              .empty();
}

bool UserStore::updateAccess(db::Tx& tx, std::string_view userId, std::string_view workspaceId,
                             std::optional<bool> disabled, std::optional<std::string> role) {
  // PostgreSQL counts matched rows even when the values stay the same, so repeating a change still
  // returns true.
  return tx.exec(kUpdateAccess, userId, workspaceId, disabled, role).affected() > 0;
}

bool UserStore::setPassword(db::Tx& tx, std::string_view userId, std::string_view workspaceId,
                            std::string_view passwordHash) {
  return tx.exec(kSetPassword, userId, workspaceId, passwordHash).affected() > 0;
}

}  // namespace ravenly
