/*
 * Stores sign-in sessions under the hash of their token and turns a presented hash back into a
 * Caller. A session with a null device_id belongs to a browser, one with a value to a device, and
 * the lookup and removal queries depend on that difference. The lookup joins the user's current
 * row, so a changed role or a disabled account takes effect on the next request without touching
 * the session. The methods open no transaction themselves: callers that need several steps to hold
 * together pass their own.
 */
#include "app/identity/session_store.h"

namespace ravenly {
namespace {

// An empty device id is stored as NULL, which marks a browser session. Stored as '', it would
// escape the browser removal and find no device in kFindSession.
constexpr std::string_view kInsertSession = R"sql(
INSERT INTO sessions (token_hash, workspace_id, user_id, device_id, expires_at)
VALUES ($1, $2, $3, NULLIF($4, ''), now() + make_interval(secs => $5)))sql";

// Creates the session only while the credentials checked outside the lock
// are still the user's: same password hash, still enabled.
constexpr std::string_view kInsertSessionIfCredentialsHold = R"sql(
INSERT INTO sessions (token_hash, workspace_id, user_id, expires_at)
SELECT $1, workspace_id, id, now() + make_interval(secs => $4)
  FROM users
 WHERE id = $2 AND password_hash = $3 AND NOT disabled)sql";

// The primary key of sessions finds the row; the joins only filter it.
constexpr std::string_view kFindSession = R"sql(
SELECT u.id AS user_id, u.workspace_id, u.email, u.name, u.role,
       COALESCE(s.device_id, '') AS device_id
  FROM sessions s
  JOIN users u ON u.id = s.user_id
  LEFT JOIN devices d ON d.id = s.device_id
 WHERE s.token_hash = $1
   AND s.expires_at > now()
   AND NOT u.disabled
   AND (s.device_id IS NULL OR d.revoked = false))sql";

// Returns whose session it was, which can't be looked up once the row is gone.
constexpr std::string_view kDeleteSession =
    "DELETE FROM sessions WHERE token_hash = $1 RETURNING user_id, workspace_id";

// Covers browser and device sessions alike, as needed when an account is disabled.
constexpr std::string_view kDeleteAllSessions =
    "DELETE FROM sessions WHERE user_id = $1 AND workspace_id = $2";

// $3 is the session to keep: the caller's own on a password change, null on
// a reset.
constexpr std::string_view kDeleteBrowserSessions = R"sql(
DELETE FROM sessions
 WHERE user_id = $1 AND workspace_id = $2 AND device_id IS NULL
   AND ($3::text IS NULL OR token_hash <> $3))sql";

constexpr std::string_view kDeletePairingCodes =
    "DELETE FROM pairing_codes WHERE user_id = $1 AND workspace_id = $2";

long long lifetimeSeconds() { return kSessionLifetime.count(); }

// The caller of a live session, but for the token the caller presented.
struct SessionCaller {
  std::string userId;
  std::string workspaceId;
  std::string email;
  std::string name;
  std::string role;
  std::string deviceId;
};
BOOST_DESCRIBE_STRUCT(SessionCaller, (), (userId, workspaceId, email, name, role, deviceId))

}  // namespace

void SessionStore::create(db::Executor& db, std::string_view tokenHash,
                          std::string_view workspaceId, std::string_view userId,
                          std::string_view deviceId, std::chrono::seconds lifetime) {
  db.exec(kInsertSession, tokenHash, workspaceId, userId, deviceId,
          static_cast<long long>(lifetime.count()));
}

// The check and the insert are one statement, and the workspace comes from the matching user row.
// If the password was changed or the user disabled after the credentials were checked, no row is
// inserted and the result is false.
bool SessionStore::createIfCredentialsHold(db::Executor& db, std::string_view tokenHash,
                                           std::string_view userId, std::string_view passwordHash) {
  return db.exec(kInsertSessionIfCredentialsHold, tokenHash, userId, passwordHash,
                 lifetimeSeconds())
             .affected() == 1;
}

std::optional<Caller> SessionStore::find(db::Executor& db, std::string_view tokenHash) {
  // No row means an unknown or expired token, a disabled user or a revoked device. A session whose
  // device row is missing fails as well, because the outer join leaves d.revoked null.
  auto row = db.exec(kFindSession, tokenHash).optionalOne<SessionCaller>();
  if (!row) return std::nullopt;
  // sessionHash is taken from the argument, not the row; a password change later passes it as the
  // session to keep.
  return Caller{.userId = std::move(row->userId),
                .workspaceId = std::move(row->workspaceId),
                .email = std::move(row->email),
                .name = std::move(row->name),
                .role = std::move(row->role),
                .deviceId = std::move(row->deviceId),
                .sessionHash = std::string(tokenHash)};
}

std::optional<SessionStore::Owner> SessionStore::remove(db::Executor& db,
                                                        std::string_view tokenHash) {
  return db.exec(kDeleteSession, tokenHash).optionalOne<Owner>();
}

void SessionStore::removeAllOf(db::Executor& db, std::string_view userId,
                               std::string_view workspaceId) {
  db.exec(kDeleteAllSessions, userId, workspaceId);
}

void SessionStore::removeBrowserSessionsOf(db::Executor& db, std::string_view userId,
                                           std::string_view workspaceId,
                                           std::optional<std::string> keep) {
  // An empty keep is sent as null. The query tests for that separately because token_hash <> NULL
  // is not true for any row, and a reset would then delete nothing.
  db.exec(kDeleteBrowserSessions, userId, workspaceId, keep);
}

void SessionStore::removePairingCodesOf(db::Executor& db, std::string_view userId,
                                        std::string_view workspaceId) {
  db.exec(kDeletePairingCodes, userId, workspaceId);
}

}  // namespace ravenly
