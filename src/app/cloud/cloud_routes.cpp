#include "app/cloud/cloud_routes.h"

#include <boost/describe.hpp>
#include <stdexcept>

#include "app/audit/audit_log.h"
#include "app/cloud/cloud_store.h"
#include "app/identity/email_address.h"
#include "app/identity/passwords.h"
#include "app/identity/session_store.h"
#include "app/identity/user.h"
#include "app/identity/user_store.h"
#include "core/ids.h"
#include "core/text.h"
#include "db/error.h"
#include "db/transaction.h"

namespace ravenly {
namespace {

constexpr const char* kMsgSignupClosed =
    "Регистрация временно закрыта. Уже созданные кабинеты доступны для входа.";
constexpr const char* kMsgExpectJSON = "Ожидается application/json";
constexpr const char* kMsgBadEmail = "Укажите корректный email";
constexpr const char* kMsgBadWorkspace = "Название команды: от 1 до 100 байт";
constexpr const char* kMsgFull =
    "Все места облачного пилота заняты. Попробуйте позже или свяжитесь с Ravenly.";
constexpr const char* kMsgEmailTaken =
    "Не удалось зарегистрировать email. Если у вас уже есть аккаунт, войдите.";

constexpr int kSignupsPerMinute = 5;
constexpr std::size_t kMaxWorkspaceBytes = 100;

struct SignupRequest {
  std::string workspace;
  std::string name;
  std::string email;
  std::string password;
};
BOOST_DESCRIBE_STRUCT(SignupRequest, (), (workspace, name, email, password))

}  // namespace

void CloudRoutes::registerRoutes(ApiRoutes& routes) {
  routes.add("POST /v1/auth/signup",
             [this](http::Request& req, http::Response& res) { signup(req, res); });
  routes.add("GET /v1/cloud/account", Access::SignedIn,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               account(req, res, caller);
             });
}

void CloudRoutes::signup(http::Request& req, http::Response& res) {
  if (!config_.cloudSignup) throw ApiError(503, kMsgSignupClosed);
  if (!identity_.allowRate(req, "cloud-signup", kSignupsPerMinute)) {
    throw ApiError(429, kMsgRateLimited);
  }
  // The new session goes into a cookie: a page of another site must not be
  // able to sign a browser up (and in) behind its user's back.
  if (req.headers.has("Origin") && req.header("Origin") != identity_.publicBase()) {
    throw ApiError(403, kMsgForbidden);
  }
  if (!req.header("Content-Type").starts_with("application/json")) {
    throw ApiError(400, kMsgExpectJSON);
  }
  SignupRequest in;
  decode(req, in);
  std::string email = normalizeEmail(in.email);
  if (!validInviteEmail(email)) throw ApiError(400, kMsgBadEmail);
  validateAccount(in.email, in.name, in.password);
  // clean trims Unicode white space, so a name of spaces alone is empty here.
  std::string workspaceName = clean(in.workspace, kMaxWorkspaceBytes);
  if (in.workspace.size() > kMaxWorkspaceBytes || workspaceName.empty()) {
    throw ApiError(400, kMsgBadWorkspace);
  }

  std::string passwordHash = hashPassword(in.password);
  User user{.id = newID("usr_"),
            .workspace_id = newID("ws_"),
            .email = email,
            .name = clean(in.name, kMaxNameBytes),
            .role = "admin"};
  std::string token = newID("ses_");
  {
    db::Tx tx(pool_, req.ctx);
    CloudStore::lockSignups(tx);
    if (CloudStore::countAccounts(tx) >= config_.cloudMaxWorkspaces) {
      throw ApiError(503, kMsgFull);
    }
    UserStore::insertWorkspace(tx, user.workspace_id, workspaceName);
    try {
      UserStore::insert(tx, user, passwordHash);
    } catch (const db::Error& e) {
      // The e-mail is registered in some workspace; the rollback takes the
      // new workspace with it.
      if (e.sqlstate == db::kUniqueViolation) throw ApiError(409, kMsgEmailTaken);
      throw;
    }
    CloudStore::insertAccount(tx, user.workspace_id);
    SessionStore::create(tx, hash(token), user.workspace_id, user.id);
    AuditLog::record(tx, user.workspace_id, user.id, "cloud.signup", user.workspace_id);
    tx.commit();
  }
  // The cookie carries the token; unlike sign-in the body does not repeat it.
  identity_.setSessionCookie(res, token);
  respondJSON(res, 201, json::object{{"user", json::encode(user)}});
}

void CloudRoutes::account(http::Request& req, http::Response& res, const Caller& caller) {
  db::Autocommit db(pool_, req.ctx);
  auto account = CloudStore::account(db, caller.workspaceId);
  // Every workspace of a hosted database is registered; one that is not
  // is a broken database, not a user error.
  if (!account)
    throw std::runtime_error("workspace " + caller.workspaceId + " has no hosted registration");
  auto latest = CloudStore::latestTest(db, caller.workspaceId);
  respondJSON(res, 200,
              json::object{{"workspace_id", account->workspaceId},
                           {"name", account->name},
                           {"server_time", formatTime(account->serverTime)},
                           {"latest_test", latest ? *latest : json::value(nullptr)}});
}

}  // namespace ravenly
