#include "app/identity/sign_in_routes.h"

#include <boost/describe.hpp>

#include "app/audit/audit_log.h"
#include "app/identity/passwords.h"
#include "app/identity/session_store.h"
#include "app/identity/user_store.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/text.h"
#include "db/advisory_lock.h"
#include "db/locks.h"
#include "db/transaction.h"

namespace ravenly {
namespace {

constexpr const char* kMsgBadBootstrap = "Неверный ключ первоначальной настройки";
constexpr const char* kMsgAlreadySetUp = "Система уже настроена";
constexpr const char* kMsgWorkspaceRequired = "Название workspace обязательно";
constexpr const char* kMsgBadLogin = "Неверный email или пароль";
constexpr const char* kMsgCredentialsChanged = "Учётные данные изменились. Повторите вход";
constexpr const char* kMsgExpectJSON = "Ожидается application/json";

struct SetupRequest {
  std::string token;
  std::string workspace;
  std::string name;
  std::string email;
  std::string password;
};
BOOST_DESCRIBE_STRUCT(SetupRequest, (), (token, workspace, name, email, password))

struct SignInRequest {
  std::string email;
  std::string password;
};
BOOST_DESCRIBE_STRUCT(SignInRequest, (), (email, password))

// A password hash that no password matches, to spend the same bcrypt time
// on an unknown e-mail as on a known one: sign-in timing then does not tell
// which addresses have accounts.
const std::string& decoyHash() {
  static const std::string decoy = hashPassword(newID("decoy_"));
  return decoy;
}

// Transaction-local: this transaction's commit does not wait for the disk.
constexpr std::string_view kNoCommitWait = "SELECT set_config('synchronous_commit','off',true)";

// A wrong password for an existing account goes on its workspace's trail
// (nobody is signed in to act); an unknown address leaves nothing and gets
// the same answer. The row is not worth waiting for the disk: without that
// wait it costs about one local round trip, well inside the spread of the
// bcrypt check both kinds of failure pay, so the timing of the answer does
// not tell them apart either. For the same reason a failure to write it is
// only logged.
void recordFailedSignIn(db::Pool& pool, const Context& ctx, const User& user) {
  try {
    db::Tx tx(pool, ctx);
    tx.exec(kNoCommitWait);
    AuditLog::record(tx, user.workspace_id, "", "auth.login_failed", user.id);
    tx.commit();
  } catch (const std::exception& e) {
    log::error("admin audit failed", {{"error", e.what()}});
  }
}

json::object tokenAndUser(std::string_view token, const User& user) {
  return json::object{{"token", token}, {"user", json::encode(user)}};
}

}  // namespace

void SignInRoutes::registerSetup(ApiRoutes& routes) {
  routes.add("POST /v1/setup",
             [this](http::Request& req, http::Response& res) { setup(req, res); });
}

void SignInRoutes::registerSignIn(ApiRoutes& routes) {
  routes.add("POST /v1/auth/login",
             [this](http::Request& req, http::Response& res) { login(req, res); });
  routes.add("POST /v1/auth/logout",
             [this](http::Request& req, http::Response& res) { logout(req, res); });
  routes.add("GET /v1/me", Access::SignedIn,
             [](http::Request&, http::Response& res, const Caller& caller) {
               respond(res, 200, userOf(caller));
             });
}

void SignInRoutes::setup(http::Request& req, http::Response& res) {
  // The bootstrap token also lets a site join a cluster: guessing it is
  // limited like guessing a password.
  if (!identity_.allowRate(req, "setup", 20)) throw ApiError(429, kMsgRateLimited);
  SetupRequest in;
  decode(req, in);
  {
    // Once set up, every token gets the same answer (the state is public in
    // /v1/status anyway), so the answer says nothing about the token.
    db::Autocommit db(pool_, req.ctx);
    if (UserStore::countAll(db) > 0) throw ApiError(409, kMsgAlreadySetUp);
  }
  const std::string& expected = config_.bootstrapToken;
  if (expected.empty() || !constantTimeEqual(in.token, expected)) {
    throw ApiError(403, kMsgBadBootstrap);
  }
  validateAccount(in.email, in.name, in.password);
  std::string workspaceName = clean(in.workspace, kMaxNameBytes);
  if (workspaceName.empty()) throw ApiError(400, kMsgWorkspaceRequired);

  std::string passwordHash = hashPassword(in.password);
  User user{.id = newID("usr_"),
            .workspace_id = newID("ws_"),
            .email = normalizeEmail(in.email),
            .name = clean(in.name, kMaxNameBytes),
            .role = "admin"};
  {
    db::Tx tx(pool_, req.ctx);
    // Every process takes the same lock, so only one first administrator
    // can ever be created.
    db::lockForTransaction(tx, db::kSetupLock);
    if (UserStore::countAll(tx) > 0) throw ApiError(409, kMsgAlreadySetUp);
    UserStore::insertWorkspace(tx, user.workspace_id, workspaceName);
    UserStore::insert(tx, user, passwordHash);
    AuditLog::record(tx, user.workspace_id, user.id, "auth.setup", user.id);
    tx.commit();
  }
  // A failure from here on leaves the installation set up; the
  // administrator then simply signs in.
  db::Autocommit db(pool_, req.ctx);
  std::string token = identity_.startSession(db, res, user);
  respondJSON(res, 201, tokenAndUser(token, user));
}

void SignInRoutes::login(http::Request& req, http::Response& res) {
  // Signing a browser in from another site would plant the attacker's
  // session in it.
  if (identity_.crossSite(req)) throw ApiError(403, kMsgForbidden);
  if (config_.cloud) {
    if (req.headers.has("Origin") && req.header("Origin") != identity_.publicBase()) {
      throw ApiError(403, kMsgForbidden);
    }
    if (!req.header("Content-Type").starts_with("application/json")) {
      throw ApiError(400, kMsgExpectJSON);
    }
  }
  if (!identity_.allowRate(req, "login", 20)) throw ApiError(429, kMsgRateLimited);
  SignInRequest in;
  decode(req, in);

  db::Autocommit db(pool_, req.ctx);
  auto found = UserStore::findForSignIn(db, normalizeEmail(in.email));
  if (!found) {
    verifyPassword(decoyHash(), in.password);
    throw ApiError(401, kMsgBadLogin);
  }
  User user = std::move(found->user);
  user.disabled = false;
  if (!verifyPassword(found->passwordHash, in.password)) {
    recordFailedSignIn(pool_, req.ctx, user);
    throw ApiError(401, kMsgBadLogin);
  }

  std::string token = newID("ses_");
  {
    db::Tx tx(pool_, req.ctx);
    // Waits for a password or access change of this workspace in progress;
    // the insert below then sees its outcome.
    UserStore::lockWorkspace(tx, user.workspace_id);
    if (!SessionStore::createIfCredentialsHold(tx, hash(token), user.id, found->passwordHash)) {
      throw ApiError(401, kMsgCredentialsChanged);
    }
    AuditLog::record(tx, user.workspace_id, user.id, "auth.login", user.id);
    tx.commit();
  }
  identity_.setSessionCookie(res, token);
  respondJSON(res, 200, tokenAndUser(token, user));
}

void SignInRoutes::logout(http::Request& req, http::Response& res) {
  // The clearing cookie goes out even if the deletion below fails: the
  // frame keeps headers on its error answer, and the browser forgets the
  // token either way.
  res.headers.add("Set-Cookie",
                  std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  std::string token = Identity::bearer(req);
  if (!token.empty()) {
    db::Tx tx(pool_, req.ctx);
    if (auto owner = SessionStore::remove(tx, hash(token))) {
      AuditLog::record(tx, owner->workspaceId, owner->userId, "auth.logout", owner->userId);
    }
    tx.commit();
  }
  respond(res, 200, json::object{{"ok", true}});
}

}  // namespace ravenly
