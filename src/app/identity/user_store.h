#pragma once
// Workspaces and their members: every statement about users, and the
// workspace row lock that serialises access changes, password changes and
// sign-in per workspace.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/caller.h"
#include "app/identity/user.h"
#include "db/transaction.h"

namespace ravenly {

class UserStore {
 public:
  static void insertWorkspace(db::Executor& db, std::string_view id, std::string_view name);
  // Throws db::Error with kUniqueViolation when the e-mail is taken.
  static void insert(db::Executor& db, const User& user, std::string_view passwordHash);
  static std::int64_t countAll(db::Executor& db);
  static bool emailTaken(db::Executor& db, std::string_view email);
  // Members in creation order.
  static std::vector<User> list(db::Executor& db, std::string_view workspaceId);

  struct Credentials {
    User user;
    std::string passwordHash;
  };
  // An enabled user by sign-in e-mail.
  static std::optional<Credentials> findForSignIn(db::Executor& db, std::string_view email);
  // The password hash of an enabled user.
  static std::optional<std::string> passwordHash(db::Executor& db, std::string_view userId,
                                                 std::string_view workspaceId);

  // Taken first by every access change, password change and sign-in, so that
  // they run one after another per workspace.
  static void lockWorkspace(db::Tx& tx, std::string_view workspaceId);
  // Under the workspace lock: the caller is still an enabled administrator
  // of the workspace, on the same live session.
  static bool stillAdmin(db::Tx& tx, const Caller& caller);
  // Under the workspace lock: the caller still has `passwordHash`, is enabled
  // (and admin when `mustBeAdmin`), on the same live browser session.
  static bool stillHoldsPassword(db::Tx& tx, const Caller& caller, std::string_view passwordHash,
                                 bool mustBeAdmin);
  // false when no such user is in the workspace.
  static bool updateAccess(db::Tx& tx, std::string_view userId, std::string_view workspaceId,
                           std::optional<bool> disabled, std::optional<std::string> role);
  static bool setPassword(db::Tx& tx, std::string_view userId, std::string_view workspaceId,
                          std::string_view passwordHash);
};

}  // namespace ravenly
