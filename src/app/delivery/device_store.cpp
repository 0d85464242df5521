#include "app/delivery/device_store.h"

namespace ravenly {
namespace {

constexpr std::string_view kInsertPairingCode = R"sql(
INSERT INTO pairing_codes (token_hash, workspace_id, user_id, expires_at)
VALUES ($1, $2, $3, now() + make_interval(secs => $4))
RETURNING expires_at)sql";

// The code row is deleted first, so a concurrent pairing with the same code
// waits here and then finds nothing. The owner is read alongside, as a User
// row that only counts when `enabled`; the caller rolls back (keeping the
// code) when the owner may not pair.
constexpr std::string_view kTakePairingCode = R"sql(
WITH code AS (
  DELETE FROM pairing_codes
   WHERE token_hash = $1 AND expires_at > now()
  RETURNING workspace_id, user_id)
SELECT c.workspace_id, c.user_id, u.id, u.email, u.name, u.role, '' AS device_id, u.disabled,
       u.disabled IS FALSE AS enabled
  FROM code c
  LEFT JOIN users u ON u.id = c.user_id AND u.workspace_id = c.workspace_id)sql";

constexpr std::string_view kInsertDevice = R"sql(
INSERT INTO devices (id, workspace_id, user_id, name, mode)
VALUES ($1, $2, $3, $4, $5)
RETURNING created_at)sql";

// $3 is null for an administrator (every device of the workspace).
constexpr std::string_view kListDevices = R"sql(
SELECT d.id, d.user_id, u.name AS user_name, d.name, d.mode, d.revoked, d.last_seen,
       d.diagnostics
  FROM devices d
  JOIN users u ON u.id = d.user_id
 WHERE d.workspace_id = $1 AND ($2::text IS NULL OR d.user_id = $2)
 ORDER BY d.created_at DESC, d.id DESC)sql";

// Matches an already revoked device again: revoking twice succeeds twice.
constexpr std::string_view kRevokeDevice = R"sql(
UPDATE devices SET revoked = true, push_token = ''
 WHERE id = $1 AND workspace_id = $2 AND ($3::text IS NULL OR user_id = $3))sql";

constexpr std::string_view kDeleteDeviceSessions = "DELETE FROM sessions WHERE device_id = $1";

// A device revoked between the caller's authentication and this statement
// keeps its emptied push token.
constexpr std::string_view kReportDevice = R"sql(
UPDATE devices SET push_token = $3, mode = $4, diagnostics = $5::jsonb, last_seen = now()
 WHERE id = $1 AND workspace_id = $2 AND NOT revoked)sql";

struct TakenPairingCode {
  std::string workspaceId;
  std::string userId;
  bool enabled = false;  // the owner exists and is not disabled
};
BOOST_DESCRIBE_STRUCT(TakenPairingCode, (), (workspaceId, userId, enabled))

}  // namespace

Time DeviceStore::createPairingCode(db::Executor& db, std::string_view codeHash,
                                    std::string_view workspaceId, std::string_view userId,
                                    std::chrono::seconds lifetime) {
  return db
      .exec(kInsertPairingCode, codeHash, workspaceId, userId,
            static_cast<long long>(lifetime.count()))
      .time(0, 0);
}

std::optional<DeviceStore::PairingOwner> DeviceStore::takePairingCode(db::Tx& tx,
                                                                      std::string_view codeHash) {
  auto rows = tx.exec(kTakePairingCode, codeHash);
  auto code = rows.optionalOne<TakenPairingCode>();
  if (!code) return std::nullopt;
  PairingOwner owner{.workspaceId = std::move(code->workspaceId),
                     .userId = std::move(code->userId)};
  if (code->enabled) owner.user = rows.one<User>();
  return owner;
}

Time DeviceStore::insert(db::Tx& tx, std::string_view id, std::string_view workspaceId,
                         std::string_view userId, std::string_view name, std::string_view mode) {
  return tx.exec(kInsertDevice, id, workspaceId, userId, name, mode).time(0, 0);
}

std::vector<DeviceView> DeviceStore::list(db::Executor& db, std::string_view workspaceId,
                                          std::optional<std::string_view> ownerId) {
  return db.exec(kListDevices, workspaceId, ownerId).all<DeviceView>();
}

bool DeviceStore::revoke(db::Tx& tx, std::string_view id, std::string_view workspaceId,
                         std::optional<std::string_view> ownerId) {
  if (tx.exec(kRevokeDevice, id, workspaceId, ownerId).affected() == 0) return false;
  tx.exec(kDeleteDeviceSessions, id);
  return true;
}

bool DeviceStore::report(db::Executor& db, std::string_view id, std::string_view workspaceId,
                         std::string_view pushToken, std::string_view mode,
                         const json::value& diagnostics) {
  return db.exec(kReportDevice, id, workspaceId, pushToken, mode, diagnostics).affected() == 1;
}

}  // namespace ravenly
