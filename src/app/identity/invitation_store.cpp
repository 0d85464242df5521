/*
 * Holds the SQL for invitations and maps the rows to the structs the routes use. An invitation has
 * no stored status: it follows from accepted_at, revoked_at, expires_at and the creator's current
 * role and disabled flag, so the queries join users. Acceptance needs lockValid and then
 * markAccepted in the same transaction, while inspect answers the same question without a lock.
 * The validity conditions appear in both lookup queries and have to stay in step with the status
 * rule of the list.
 */
#include "app/identity/invitation_store.h"

namespace ravenly {
namespace {

// The status rule, in order: accepted, revoked (also when the creator can no
// longer invite), expired, pending.
constexpr std::string_view kListInvites = R"sql(
SELECT i.id, i.email, i.role, u.name AS created_by, i.created_at, i.expires_at, i.accepted_at,
       CASE WHEN i.accepted_at IS NOT NULL THEN 'accepted'
            WHEN i.revoked_at IS NOT NULL OR u.disabled OR u.role <> 'admin' THEN 'revoked'
            WHEN i.expires_at <= now() THEN 'expired'
            ELSE 'pending' END AS status
  FROM invites i
  JOIN users u ON u.id = i.created_by
 WHERE i.workspace_id = $1
 ORDER BY i.created_at DESC, i.id DESC
 LIMIT $2)sql";

// The database clock sets both times, and now() is constant within a statement, so $7 = 72 gives
// an expires_at exactly 72 hours after created_at.
constexpr std::string_view kInsertInvite = R"sql(
INSERT INTO invites (id, workspace_id, created_by, token_hash, email, role, created_at, expires_at)
VALUES ($1, $2, $3, $4, $5, $6, now(), now() + make_interval(hours => $7::int))
RETURNING created_at, expires_at)sql";

// Matches again an invitation revoked before, keeping its first revocation time.
constexpr std::string_view kRevokeInvite = R"sql(
UPDATE invites SET revoked_at = COALESCE(revoked_at, now())
 WHERE id = $1 AND workspace_id = $2 AND accepted_at IS NULL)sql";

// Skips rows already revoked, which keeps their first revocation time. Expired rows are not
// skipped, and the list then shows them as revoked, since that test comes before expiry.
constexpr std::string_view kRevokeInvitesBy = R"sql(
UPDATE invites SET revoked_at = now()
 WHERE workspace_id = $2 AND created_by = $1
   AND revoked_at IS NULL AND accepted_at IS NULL)sql";

// Unexpired by the wall clock (not the transaction start).
constexpr std::string_view kInspectInvite = R"sql(
SELECT w.name AS workspace_name, i.email, i.role, i.expires_at
  FROM invites i
  JOIN users u ON u.id = i.created_by
  JOIN workspaces w ON w.id = i.workspace_id
 WHERE i.token_hash = $1 AND i.revoked_at IS NULL AND i.accepted_at IS NULL
   AND i.expires_at > clock_timestamp() AND NOT u.disabled AND u.role = 'admin')sql";

// A second acceptance waits on the row lock; under PostgreSQL's default isolation it then checks
// the conditions again on the updated row, finds accepted_at set and gets no row.
constexpr std::string_view kLockValidInvite = R"sql(
SELECT i.id, i.workspace_id, i.email, i.role
  FROM invites i
  JOIN users u ON u.id = i.created_by
 WHERE i.token_hash = $1 AND i.revoked_at IS NULL AND i.accepted_at IS NULL
   AND i.expires_at > clock_timestamp() AND NOT u.disabled AND u.role = 'admin'
   FOR UPDATE OF i FOR SHARE OF u)sql";

// Has no validity test of its own and relies on the lock and checks of kLockValidInvite earlier in
// the transaction.
constexpr std::string_view kMarkAccepted =
    "UPDATE invites SET accepted_at = now(), accepted_by = $2 WHERE id = $1";

struct InsertedTimes {
  Time createdAt{};
  Time expiresAt{};
};
BOOST_DESCRIBE_STRUCT(InsertedTimes, (), (createdAt, expiresAt))

}  // namespace

std::vector<Invite> InvitationStore::list(db::Executor& db, std::string_view workspaceId,
                                          int limit) {
  return db.exec(kListInvites, workspaceId, limit).all<Invite>();
}

void InvitationStore::insert(db::Executor& db, Invite& invite, std::string_view workspaceId,
                             std::string_view createdBy, std::string_view tokenHash,
                             std::int64_t hours) {
  // invite.created_by, a display name, is not written; the column that the other queries join on
  // gets createdBy, the user's id.
  auto times = db.exec(kInsertInvite, invite.id, workspaceId, createdBy, tokenHash, invite.email,
                       invite.role, static_cast<long long>(hours))
                   .one<InsertedTimes>();
  invite.created_at = times.createdAt;
  invite.expires_at = times.expiresAt;
}

bool InvitationStore::revoke(db::Executor& db, std::string_view id, std::string_view workspaceId) {
  // Counts matched rows, so repeating a revocation still returns true although the stored time
  // stays the same.
  return db.exec(kRevokeInvite, id, workspaceId).affected() > 0;
}

// A demoted or disabled creator's links already fail the lookup, but they would work again once
// that user was restored as an administrator. Setting revoked_at makes the end permanent.
void InvitationStore::revokeAllBy(db::Executor& db, std::string_view userId,
                                  std::string_view workspaceId) {
  db.exec(kRevokeInvitesBy, userId, workspaceId);
}

std::optional<InvitationStore::Inspection> InvitationStore::inspect(db::Executor& db,
                                                                    std::string_view tokenHash) {
  return db.exec(kInspectInvite, tokenHash).optionalOne<Inspection>();
}

// Takes a Tx rather than any Executor because the locks must last beyond this one statement.
std::optional<InvitationStore::Locked> InvitationStore::lockValid(db::Tx& tx,
                                                                  std::string_view tokenHash) {
  return tx.exec(kLockValidInvite, tokenHash).optionalOne<Locked>();
}

void InvitationStore::markAccepted(db::Tx& tx, std::string_view id, std::string_view userId) {
  tx.exec(kMarkAccepted, id, userId);
}

}  // namespace ravenly
