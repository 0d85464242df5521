/*
 * Serves the member list, account creation, access changes and password changes, and keeps
 * sessions, pairing codes and invitations in line with them. Access and password changes follow
 * one pattern: check the input, open a transaction, lock the workspace, check the caller's rights
 * again, write the change with its side effects and audit entry, and commit. Slow bcrypt work
 * comes before the lock, so whatever it relied on has to be confirmed once the lock is held. One
 * method serves both password routes, with the mode deciding whose password is set and which
 * sessions survive.
 */
#include "app/identity/member_routes.h"

#include <boost/describe.hpp>
#include <optional>

#include "app/identity/invitation_store.h"
#include "app/identity/passwords.h"
#include "app/identity/session_store.h"
#include "app/identity/user_store.h"
#include "core/ids.h"
#include "core/text.h"
#include "db/error.h"
#include "db/transaction.h"

namespace ravenly {
namespace {

constexpr const char* kMsgUnknownRole = "Неизвестная роль";
constexpr const char* kMsgEmailTaken = "Не удалось создать пользователя: email уже используется";
constexpr const char* kMsgOwnAccess = "Нельзя отозвать собственный доступ";
constexpr const char* kMsgNothingToChange = "Укажите роль или состояние доступа";
constexpr const char* kMsgOwnPasswordReset = "Свой пароль измените в настройках учётной записи";
constexpr const char* kMsgWrongCurrentPassword =
    "Неверный текущий пароль. Для восстановления локального входа обратитесь к администратору";

struct CreateUserRequest {
  std::string email;
  std::string name;
  std::string password;
  // Unlike an invitation, this has no default role: the value goes to knownRole as sent.
  std::string role;
};
BOOST_DESCRIBE_STRUCT(CreateUserRequest, (), (email, name, password, role))

struct AccessChange {
  // Optional so that a missing field differs from false: {"disabled": false} restores access,
  // while leaving the field out doesn't touch it.
  std::optional<bool> disabled;
  std::optional<std::string> role;
};
BOOST_DESCRIBE_STRUCT(AccessChange, (), (disabled, role))

struct PasswordChange {
  std::string current_password;
  std::string new_password;
};
BOOST_DESCRIBE_STRUCT(PasswordChange, (), (current_password, new_password))

}  // namespace

void MemberRoutes::registerOwnPassword(ApiRoutes& routes) {
  routes.add("POST /v1/auth/password", Access::SignedIn,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               setPassword(req, res, caller, PasswordMode::Change);
             });
}

void MemberRoutes::registerMembers(ApiRoutes& routes) {
  routes.add("GET /v1/users", Access::SignedIn,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               db::Autocommit db(pool_, req.ctx);
               respond(res, 200, UserStore::list(db, caller.workspaceId));
             });
  routes.add("POST /v1/users", Access::Admin,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               createUser(req, res, caller);
             });
  routes.add("PATCH /v1/users/{id}", Access::Admin,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               updateUser(req, res, caller);
             });
  // Open to signed-in callers at this level; setPassword itself refuses a reset by anyone but an
  // administrator.
  routes.add("POST /v1/users/{id}/password", Access::SignedIn,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               setPassword(req, res, caller, PasswordMode::Reset);
             });
}

void MemberRoutes::createUser(http::Request& req, http::Response& res, const Caller& caller) {
  CreateUserRequest in;
  decode(req, in);
  validateAccount(in.email, in.name, in.password);
  if (!knownRole(in.role)) throw ApiError(400, kMsgUnknownRole);
  std::string passwordHash = hashPassword(in.password);

  User user{.id = newID("usr_"),
            .workspace_id = caller.workspaceId,
            .email = normalizeEmail(in.email),
            .name = clean(in.name, kMaxNameBytes),
            .role = in.role};
  // No lookup comes first: of two simultaneous requests with the same email, the database lets one
  // insert through and the other ends in the 409 below.
  try {
    db::Autocommit db(pool_, req.ctx);
    UserStore::insert(db, user, passwordHash);
  } catch (const db::Error& e) {
    // Only a taken e-mail is the caller's problem; anything else is ours.
    if (e.sqlstate == db::kUniqueViolation) throw ApiError(409, kMsgEmailTaken);
    throw;
  }
  audit_.recordCommitted(req.ctx, caller, "user.created", user.id);
  respond(res, 201, user);
}

void MemberRoutes::updateUser(http::Request& req, http::Response& res, const Caller& caller) {
  std::string target(req.param("id"));
  // Since the caller must still be an administrator under the lock and can't be the target, a
  // change made here leaves the workspace at least one administrator.
  if (target == caller.userId) throw ApiError(400, kMsgOwnAccess);
  AccessChange in;
  decode(req, in);
  if (!in.disabled && !in.role) throw ApiError(400, kMsgNothingToChange);
  if (in.role && !knownRole(*in.role)) throw ApiError(400, kMsgUnknownRole);

  db::Tx tx(pool_, req.ctx);
  // Puts access changes of a workspace in a row. If two administrators demote each other at once,
  // the second gets the lock after the first commit, fails stillAdmin and receives 403.
  UserStore::lockWorkspace(tx, caller.workspaceId);
  // Under the lock: a concurrent request may have demoted or disabled the
  // caller, or ended their session, since the caller was authenticated.
  if (!UserStore::stillAdmin(tx, caller)) throw ApiError(403, kMsgForbidden);
  if (!UserStore::updateAccess(tx, target, caller.workspaceId, in.disabled, in.role)) {
    throw ApiError(404, kMsgNotFound);
  }
  // A missing field counts as false, so a change of role alone ends no sessions.
  bool disabling = in.disabled.value_or(false);
  if (disabling) {
    // In the same transaction as the access change, so the account can't end up disabled with its
    // sessions kept, or the reverse.
    SessionStore::removeAllOf(tx, target, caller.workspaceId);
    SessionStore::removePairingCodesOf(tx, target, caller.workspaceId);
  }
  // An invitation is only as good as its creator's admin role.
  if (disabling || (in.role && *in.role != "admin")) {
    // Runs for {"disabled": true} and for a role other than admin; {"role": "admin"} by itself
    // leaves the invitations alone.
    InvitationStore::revokeAllBy(tx, target, caller.workspaceId);
  }
  AuditLog::record(tx, caller.workspaceId, caller.userId, "user.access_changed", target);
  tx.commit();
  respond(res, 200, json::object{{"ok", true}});
}

void MemberRoutes::setPassword(http::Request& req, http::Response& res, const Caller& caller,
                               PasswordMode mode) {
  const bool reset = mode == PasswordMode::Reset;
  // Device sessions are refused in both modes, and a reset also needs an administrator.
  if (caller.isDevice() || (reset && !caller.isAdmin())) throw ApiError(403, kMsgForbidden);
  if (!identity_.allowRate(req, "password", 10)) throw ApiError(429, kMsgRateLimited);
  // A password form posted from another site is refused in every mode.
  if (req.headers.has("Origin") && req.header("Origin") != identity_.publicBase()) {
    throw ApiError(403, kMsgForbidden);
  }
  PasswordChange in;
  decode(req, in);
  checkPasswordRules(in.new_password);

  std::string target = reset ? std::string(req.param("id")) : caller.userId;
  // A reset ends the target's browser sessions without exception, which here would include the
  // caller's own; the change route keeps that one.
  if (reset && target == caller.userId) throw ApiError(400, kMsgOwnPasswordReset);
  const char* action = reset ? "user.password_reset" : "auth.password_changed";

  // bcrypt twice, before any lock is taken.
  db::Autocommit db(pool_, req.ctx);
  // This is the caller's hash in both modes: an administrator resetting someone else's password
  // proves their own, not the target's. It is read without the lock, so it is kept for the check
  // below.
  auto callerHash = UserStore::passwordHash(db, caller.userId, caller.workspaceId);
  if (!callerHash) throw ApiError(403, kMsgForbidden);
  if (!verifyPassword(*callerHash, in.current_password)) {
    throw ApiError(400, kMsgWrongCurrentPassword);
  }
  std::string newHash = hashPassword(in.new_password);

  db::Tx tx(pool_, req.ctx);
  UserStore::lockWorkspace(tx, caller.workspaceId);
  // Confirms under the lock that the hash verified above is still current. If the caller's
  // password was changed while bcrypt ran, the request ends in 403 rather than acting on the old
  // one.
  if (!UserStore::stillHoldsPassword(tx, caller, *callerHash, reset)) {
    throw ApiError(403, kMsgForbidden);
  }
  // Finds no row when the id in a reset is not a user of the caller's workspace.
  if (!UserStore::setPassword(tx, target, caller.workspaceId, newHash)) {
    throw ApiError(404, kMsgNotFound);
  }
  // Stays empty on a reset, so no browser session is spared; on a change it names the session
  // making the request. Device sessions survive both.
  std::optional<std::string> keep;
  if (!reset) keep = caller.sessionHash;
  SessionStore::removeBrowserSessionsOf(tx, target, caller.workspaceId, keep);
  SessionStore::removePairingCodesOf(tx, target, caller.workspaceId);
  AuditLog::record(tx, caller.workspaceId, caller.userId, action, target);
  tx.commit();
  respond(res, 200, json::object{{"ok", true}});
}

}  // namespace ravenly
