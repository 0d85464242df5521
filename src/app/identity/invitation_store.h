#pragma once
// Invitations: every statement about them in one place.
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "db/transaction.h"

namespace ravenly {

// An invitation as the API shows it.
struct Invite {
  std::string id;
  std::string email;  // "" for an open invitation
  std::string role;
  std::string created_by;  // the creator's display name
  Time created_at{};
  Time expires_at{};
  std::optional<Time> accepted_at{};
  std::string status;  // "pending", "accepted", "revoked" or "expired"
};
BOOST_DESCRIBE_STRUCT(Invite, (),
                      (id, email, role, created_by, created_at, expires_at, accepted_at, status))

class InvitationStore {
 public:
  // The newest `limit` invitations of the workspace with their status.
  static std::vector<Invite> list(db::Executor& db, std::string_view workspaceId, int limit);
  // Inserts and fills `invite.created_at` and `invite.expires_at`.
  static void insert(db::Executor& db, Invite& invite, std::string_view workspaceId,
                     std::string_view createdBy, std::string_view tokenHash, std::int64_t hours);
  // false when there is no such unaccepted invitation in the workspace.
  static bool revoke(db::Executor& db, std::string_view id, std::string_view workspaceId);
  // Every open invitation a user created (who may no longer invite).
  static void revokeAllBy(db::Executor& db, std::string_view userId, std::string_view workspaceId);

  struct Inspection {
    std::string workspaceName;
    std::string email;
    std::string role;
    Time expiresAt;
  };
  // A valid invitation: unused, unrevoked, unexpired, its creator still an
  // enabled administrator.
  static std::optional<Inspection> inspect(db::Executor& db, std::string_view tokenHash);

  struct Locked {
    std::string id;
    std::string workspaceId;
    std::string email;
    std::string role;
  };
  // The same validity, locking the invitation against a second acceptance
  // and its creator against a concurrent demotion until `tx` ends.
  static std::optional<Locked> lockValid(db::Tx& tx, std::string_view tokenHash);
  static void markAccepted(db::Tx& tx, std::string_view id, std::string_view userId);
};
BOOST_DESCRIBE_STRUCT(InvitationStore::Inspection, (), (workspaceName, email, role, expiresAt))
BOOST_DESCRIBE_STRUCT(InvitationStore::Locked, (), (id, workspaceId, email, role))

}  // namespace ravenly
