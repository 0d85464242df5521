// Workspace members: the list, creation by an administrator, race-free
// access changes, password changes and resets, and the audit trail.
#include "app/users.h"

#include <boost/describe.hpp>
#include <optional>

#include "app/app.h"
#include "app/auth.h"
#include "app/frame.h"
#include "app/passwords.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/text.h"
#include "db/pool.h"

namespace ravenly {
namespace {

constexpr std::size_t kMaxNameBytes = 100;

constexpr const char* kMsgUnknownRole = "Неизвестная роль";
constexpr const char* kMsgEmailTaken = "Не удалось создать пользователя: email уже используется";
constexpr const char* kMsgOwnAccess = "Нельзя отозвать собственный доступ";
constexpr const char* kMsgNothingToChange = "Укажите роль или состояние доступа";
constexpr const char* kMsgOwnPasswordReset = "Свой пароль измените в настройках учётной записи";
constexpr const char* kMsgWrongCurrentPassword =
    "Неверный текущий пароль. Для восстановления локального входа обратитесь к администратору";

constexpr std::string_view kListUsers = R"sql(
SELECT id, workspace_id, email, name, role, disabled
  FROM users WHERE workspace_id = $1 ORDER BY created_at, id)sql";

constexpr std::string_view kInsertUser = R"sql(
INSERT INTO users (id, workspace_id, email, name, password_hash, role)
VALUES ($1, $2, $3, $4, $5, $6))sql";

constexpr std::string_view kInsertAudit = R"sql(
INSERT INTO audit (workspace_id, user_id, action, target) VALUES ($1, $2, $3, $4))sql";

// The acting administrator as the lock holder sees them: still an enabled
// admin of this workspace, signing in with a live session.
constexpr std::string_view kRecheckAdmin = R"sql(
SELECT 1
  FROM users u
  JOIN sessions s ON s.user_id = u.id
  LEFT JOIN devices d ON d.id = s.device_id
 WHERE u.id = $1 AND u.workspace_id = $2 AND u.role = 'admin' AND NOT u.disabled
   AND s.token_hash = $3 AND s.expires_at > now()
   AND (s.device_id IS NULL OR d.revoked = false))sql";

// A null parameter keeps the column as it is: with {"disabled": true} and no role, $4 is null and
// the role stays.
constexpr std::string_view kUpdateAccess = R"sql(
UPDATE users
   SET disabled = COALESCE($3::boolean, disabled),
       role = COALESCE($4::text, role)
 WHERE id = $1 AND workspace_id = $2)sql";

constexpr std::string_view kDeleteAllSessions =
    "DELETE FROM sessions WHERE user_id = $1 AND workspace_id = $2";
constexpr std::string_view kDeletePairingCodes =
    "DELETE FROM pairing_codes WHERE user_id = $1 AND workspace_id = $2";

// Touches only open invitations; accepted or already revoked ones keep their timestamps.
constexpr std::string_view kRevokeInvitesBy = R"sql(
UPDATE invites SET revoked_at = now()
 WHERE workspace_id = $2 AND created_by = $1
   AND revoked_at IS NULL AND accepted_at IS NULL)sql";

constexpr std::string_view kCallerPasswordHash =
    "SELECT password_hash FROM users WHERE id = $1 AND workspace_id = $2 AND NOT disabled";

// The caller as the lock holder sees them: same password as checked, still
// enabled (and admin for a reset), on the same live browser session.
constexpr std::string_view kRecheckPasswordCaller = R"sql(
SELECT 1
  FROM users u
  JOIN sessions s ON s.user_id = u.id
 WHERE u.id = $1 AND u.workspace_id = $2 AND NOT u.disabled AND u.password_hash = $3
   AND (NOT $4::boolean OR u.role = 'admin')
   AND s.token_hash = $5 AND s.expires_at > now() AND s.device_id IS NULL)sql";

constexpr std::string_view kSetPassword =
    "UPDATE users SET password_hash = $3 WHERE id = $1 AND workspace_id = $2";

// $3 is the session to keep: the caller's own on a change, null on a reset.
constexpr std::string_view kDeleteBrowserSessions = R"sql(
DELETE FROM sessions
 WHERE user_id = $1 AND workspace_id = $2 AND device_id IS NULL
   AND ($3::text IS NULL OR token_hash <> $3))sql";

struct CreateUserRequest {
  std::string email;
  std::string name;
  std::string password;
  std::string role;
};
BOOST_DESCRIBE_STRUCT(CreateUserRequest, (), (email, name, password, role))

struct AccessChange {
  // An absent field means "leave as is", which differs from false; updateUser refuses a request
  // with neither field.
  std::optional<bool> disabled;
  std::optional<std::string> role;
};
BOOST_DESCRIBE_STRUCT(AccessChange, (), (disabled, role))

struct PasswordChange {
  // The caller's own password even on a reset, where it confirms the administrator and not the
  // target.
  std::string current_password;
  std::string new_password;
};
BOOST_DESCRIBE_STRUCT(PasswordChange, (), (current_password, new_password))

void users(App& app, http::Request& req, http::Response& res) {
  User caller = auth(app, req);
  auto rows = app.DB->exec(req.ctx, kListUsers, caller.workspace_id);
  json::array out;
  out.reserve(rows.rows());
  for (int i = 0; i < rows.rows(); ++i) {
    out.push_back(json::encode(User{.id = rows.text(i, 0),
                                    .workspace_id = rows.text(i, 1),
                                    .email = rows.text(i, 2),
                                    .name = rows.text(i, 3),
                                    .role = rows.text(i, 4),
                                    .disabled = rows.boolean(i, 5)}));
  }
  respondJSON(res, 200, out);
}

// Checks the input before the costly hash, inserts the row, then writes the audit entry through
// recordAudit. That entry is separate from the insert: the account stays even if it fails.
void createUser(App& app, http::Request& req, http::Response& res) {
  User caller = admin(app, req);
  CreateUserRequest in;
  decode(req, in);
  validateAccount(in.email, in.name, in.password);
  if (!knownRole(in.role)) throw apiError(400, kMsgUnknownRole);
  std::string passwordHash = hashPassword(in.password);

  User user{.id = newID("usr_"),
            .workspace_id = caller.workspace_id,
            .email = normalizeEmail(in.email),
            .name = clean(in.name, kMaxNameBytes),
            .role = in.role};
  try {
    // There is no lookup beforehand: the database's unique constraint settles two simultaneous
    // requests for the same e-mail, so one inserts and the other gets the 409.
    app.DB->exec(req.ctx, kInsertUser, user.id, user.workspace_id, user.email, user.name,
                 passwordHash, user.role);
  } catch (const db::Error& e) {
    // Only a taken e-mail is the caller's problem; anything else is ours.
    if (e.sqlstate == db::kUniqueViolation) throw apiError(409, kMsgEmailTaken);
    throw;
  }
  recordAudit(app, req, "user.created", user.id, caller);
  respond(res, 201, user);
}

// Changes a member's role or disabled flag in one transaction, together with what follows from it
// for sessions, pairing codes and invitations. The recheck and the writes run under the workspace
// lock, and nothing takes effect without the final commit.
void updateUser(App& app, http::Request& req, http::Response& res) {
  User caller = admin(app, req);
  std::string target(req.param("id"));
  // Together with the recheck under the lock this keeps an administrator in the workspace: if A
  // and B demote each other at once, the first commits and the second gets 403, as its caller is
  // no longer an admin.
  if (target == caller.id) throw apiError(400, kMsgOwnAccess);
  AccessChange in;
  decode(req, in);
  if (!in.disabled && !in.role) throw apiError(400, kMsgNothingToChange);
  if (in.role && !knownRole(*in.role)) throw apiError(400, kMsgUnknownRole);

  db::Tx tx(*app.DB, req.ctx);
  tx.exec(kLockWorkspace, caller.workspace_id);
  // Under the lock: a concurrent request may have demoted or disabled the
  // caller, or ended their session, since `admin` looked.
  if (tx.exec(kRecheckAdmin, caller.id, caller.workspace_id, hash(bearer(req))).empty()) {
    throw apiError(403, kMsgForbidden);
  }
  if (tx.exec(kUpdateAccess, target, caller.workspace_id, in.disabled, in.role).affected() == 0) {
    throw apiError(404, kMsgNotFound);
  }
  // Absent counts as false here. {"disabled": true} ends sessions, pairing codes and open
  // invitations, a role other than admin only the invitations, and {"role": "admin"} or
  // {"disabled": false} alone none of them.
  bool disabling = in.disabled.value_or(false);
  if (disabling) {
    tx.exec(kDeleteAllSessions, target, caller.workspace_id);
    tx.exec(kDeletePairingCodes, target, caller.workspace_id);
  }
  // An invitation is only as good as its creator's admin role.
  if (disabling || (in.role && *in.role != "admin")) {
    tx.exec(kRevokeInvitesBy, target, caller.workspace_id);
  }
  // Inside the transaction, so the change and its audit row are stored together or not at all.
  tx.exec(kInsertAudit, caller.workspace_id, caller.id, "user.access_changed", target);
  tx.commit();
  respond(res, 200, json::object{{"ok", true}});
}

enum class PasswordMode { Change, Reset };

// Shared by the change of one's own password and an administrator's reset of another's. Cheap
// refusals come first, then the two bcrypt runs, and last a short transaction that repeats the
// checks, since the caller's rights may have changed during the hashing.
void setPassword(App& app, http::Request& req, http::Response& res, PasswordMode mode) {
  const bool reset = mode == PasswordMode::Reset;
  User caller = auth(app, req);
  // Sessions bound to a device are refused in both modes; kRecheckPasswordCaller repeats this with
  // `s.device_id IS NULL`.
  if (!caller.device_id.empty() || (reset && caller.role != "admin")) {
    throw apiError(403, kMsgForbidden);
  }
  // Runs before the password is verified, so wrong guesses count against the limit too.
  if (!allowRate(app, req, "password", 10)) throw apiError(429, kMsgRateLimited);
  // A password form posted from another site is refused in every mode.
  if (req.headers.has("Origin") && req.header("Origin") != publicBase(app)) {
    throw apiError(403, kMsgForbidden);
  }
  PasswordChange in;
  decode(req, in);
  checkPasswordRules(in.new_password);

  std::string target = reset ? std::string(req.param("id")) : caller.id;
  // Otherwise administrators could reset themselves and lose the session they are using, as a
  // reset keeps none.
  if (reset && target == caller.id) throw apiError(400, kMsgOwnPasswordReset);
  const char* action = reset ? "user.password_reset" : "auth.password_changed";

  // bcrypt twice, before any lock is taken.
  auto own = app.DB->exec(req.ctx, kCallerPasswordHash, caller.id, caller.workspace_id);
  if (own.empty()) throw apiError(403, kMsgForbidden);
  std::string callerHash = own.text(0, 0);
  if (!verifyPassword(callerHash, in.current_password)) {
    throw apiError(400, kMsgWrongCurrentPassword);
  }
  std::string newHash = hashPassword(in.new_password);

  std::string sessionHash = hash(bearer(req));
  db::Tx tx(*app.DB, req.ctx);
  tx.exec(kLockWorkspace, caller.workspace_id);
  // Passing callerHash ties the write to the password that was verified: if two changes start from
  // the same old password, the first to commit replaces the hash and the second finds no row and
  // gets 403.
  if (tx.exec(kRecheckPasswordCaller, caller.id, caller.workspace_id, callerHash, reset,
              sessionHash)
          .empty()) {
    throw apiError(403, kMsgForbidden);
  }
  if (tx.exec(kSetPassword, target, caller.workspace_id, newHash).affected() == 0) {
    throw apiError(404, kMsgNotFound);
  }
  // Left empty it becomes null in $3, which deletes all browser sessions of the target; on a
  // change the caller's own is kept, so they stay signed in. Device sessions survive both modes.
  std::optional<std::string> keep;
  if (!reset) keep = sessionHash;
  tx.exec(kDeleteBrowserSessions, target, caller.workspace_id, keep);
  // Unlike the sessions, pairing codes are dropped in both modes without exception.
  tx.exec(kDeletePairingCodes, target, caller.workspace_id);
  tx.exec(kInsertAudit, caller.workspace_id, caller.id, action, target);
  tx.commit();
  respond(res, 200, json::object{{"ok", true}});
}

void changePassword(App& app, http::Request& req, http::Response& res) {
  setPassword(app, req, res, PasswordMode::Change);
}

void resetUserPassword(App& app, http::Request& req, http::Response& res) {
  setPassword(app, req, res, PasswordMode::Reset);
}

}  // namespace

// For acts that are already stored by the time it runs. updateUser and setPassword don't use it:
// they insert their audit rows within their own transactions, where a failure stops the change.
void recordAudit(App& app, const http::Request& req, std::string_view action,
                 std::string_view target, const User& caller) {
  try {
    app.DB->exec(req.ctx, kInsertAudit, caller.workspace_id, caller.id, action, target);
  } catch (const std::exception& e) {
    // The act itself is committed; a missing audit row must not undo its answer.
    log::error("admin audit failed", {{"error", e.what()}});
  }
}

// Two of the routes end in setPassword: POST /v1/auth/password acts on the caller and takes no id,
// while the {id} route is the reset, whose `id` becomes the target.
void registerUserRoutes(App& app) {
  app.mux.add("POST /v1/auth/password", handle(app, changePassword));
  app.mux.add("GET /v1/users", handle(app, users));
  app.mux.add("POST /v1/users", handle(app, createUser));
  app.mux.add("PATCH /v1/users/{id}", handle(app, updateUser));
  app.mux.add("POST /v1/users/{id}/password", handle(app, resetUserPassword));
}

}  // namespace ravenly
