// Sessions and sign-in: who the caller is, the first set-up of an
// installation, sign-in and sign-out, and the per-address attempt limiter.
#include "app/auth.h"

#include <boost/describe.hpp>

#include "app/app.h"
#include "app/frame.h"
#include "app/invites.h"
#include "app/passwords.h"
#include "app/users.h"
#include "core/ids.h"
#include "core/text.h"
#include "db/pool.h"
#include "model/email.h"

namespace ravenly {
namespace {

constexpr long long kSetupLock = 483219705;
constexpr std::size_t kMaxNameBytes = 100;
constexpr std::string_view kSessionMaxAge = "2592000";  // 30 days, as the rows below

constexpr const char* kMsgBadBootstrap = "Неверный ключ первоначальной настройки";
constexpr const char* kMsgAlreadySetUp = "Система уже настроена";
constexpr const char* kMsgWorkspaceRequired = "Название workspace обязательно";
constexpr const char* kMsgBadAccount = "Укажите имя и корректный email";
constexpr const char* kMsgBadLogin = "Неверный email или пароль";
constexpr const char* kMsgCredentialsChanged = "Учётные данные изменились. Повторите вход";
constexpr const char* kMsgExpectJSON = "Ожидается application/json";

// The primary key of sessions finds the row; the joins only filter it.
constexpr std::string_view kAuthSession = R"sql(
SELECT u.id, u.workspace_id, u.email, u.name, u.role, COALESCE(s.device_id, '')
  FROM sessions s
  JOIN users u ON u.id = s.user_id
  LEFT JOIN devices d ON d.id = s.device_id
 WHERE s.token_hash = $1
   AND s.expires_at > now()
   AND NOT u.disabled
   AND (s.device_id IS NULL OR d.revoked = false))sql";

constexpr std::string_view kInsertSession = R"sql(
INSERT INTO sessions (token_hash, workspace_id, user_id, device_id, expires_at)
VALUES ($1, $2, $3, $4, now() + interval '30 days'))sql";

constexpr std::string_view kTakeSetupLock = "SELECT pg_advisory_xact_lock($1)";
constexpr std::string_view kCountAllUsers = "SELECT count(*) FROM users";
constexpr std::string_view kInsertWorkspace = "INSERT INTO workspaces (id, name) VALUES ($1, $2)";
constexpr std::string_view kInsertAdmin = R"sql(
INSERT INTO users (id, workspace_id, email, name, password_hash, role)
VALUES ($1, $2, $3, $4, $5, 'admin'))sql";

constexpr std::string_view kFindSignInUser = R"sql(
SELECT id, workspace_id, email, name, role, password_hash
  FROM users WHERE email = $1 AND NOT disabled)sql";

// Creates the session only while the credentials checked outside the lock
// are still the user's: same password hash, still enabled.
constexpr std::string_view kInsertSignInSession = R"sql(
INSERT INTO sessions (token_hash, workspace_id, user_id, expires_at)
SELECT $1, workspace_id, id, now() + interval '30 days'
  FROM users
 WHERE id = $2 AND password_hash = $3 AND NOT disabled)sql";

constexpr std::string_view kInsertSignInAudit = R"sql(
INSERT INTO audit (workspace_id, user_id, action, target)
VALUES ($1, $2, 'auth.login', $2))sql";

constexpr std::string_view kDeleteSession = "DELETE FROM sessions WHERE token_hash = $1";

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

// The first value of the cookie `name` over every Cookie header, or "".
std::string cookieValue(const http::Request& req, std::string_view name) {
  for (const auto& [field, value] : req.headers.fields()) {
    if (!equalFoldASCII(field, "Cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      auto semicolon = rest.find(';');
      std::string_view pair = trimSpace(rest.substr(0, semicolon));
      rest = semicolon == std::string_view::npos ? "" : rest.substr(semicolon + 1);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
      std::string_view cookie = pair.substr(eq + 1);
      if (cookie.size() >= 2 && cookie.front() == '"' && cookie.back() == '"') {
        cookie = cookie.substr(1, cookie.size() - 2);
      }
      return std::string(cookie);
    }
  }
  return "";
}

// A password hash that no password matches, to spend the same bcrypt time
// on an unknown e-mail as on a known one: sign-in timing then does not tell
// which addresses have accounts.
const std::string& decoyHash() {
  static const std::string decoy = hashPassword(newID("decoy_"));
  return decoy;
}

json::object tokenAndUser(std::string_view token, const User& user) {
  return json::object{{"token", token}, {"user", json::encode(user)}};
}

void setup(App& app, http::Request& req, http::Response& res) {
  SetupRequest in;
  decode(req, in);
  const std::string& expected = app.config.BootstrapToken;
  if (expected.empty() || !constantTimeEqual(in.token, expected)) {
    throw apiError(403, kMsgBadBootstrap);
  }
  validateAccount(in.email, in.name, in.password);
  std::string workspaceName = clean(in.workspace, kMaxNameBytes);
  if (workspaceName.empty()) throw apiError(400, kMsgWorkspaceRequired);

  std::string passwordHash = hashPassword(in.password);
  User user{.id = newID("usr_"),
            .workspace_id = newID("ws_"),
            .email = normalizeEmail(in.email),
            .name = clean(in.name, kMaxNameBytes),
            .role = "admin"};
  {
    db::Tx tx(*app.DB, req.ctx);
    // Every process takes the same lock, so only one first administrator
    // can ever be created.
    tx.exec(kTakeSetupLock, kSetupLock);
    if (tx.exec(kCountAllUsers).int64(0, 0) > 0) throw apiError(409, kMsgAlreadySetUp);
    tx.exec(kInsertWorkspace, user.workspace_id, workspaceName);
    tx.exec(kInsertAdmin, user.id, user.workspace_id, user.email, user.name, passwordHash);
    tx.commit();
  }
  // A failure from here on leaves the installation set up; the
  // administrator then simply signs in.
  std::string token = session(app, req, res, "", user);
  respondJSON(res, 201, tokenAndUser(token, user));
}

void login(App& app, http::Request& req, http::Response& res) {
  if (app.config.Cloud) {
    if (req.headers.has("Origin") && req.header("Origin") != publicBase(app)) {
      throw apiError(403, kMsgForbidden);
    }
    if (!req.header("Content-Type").starts_with("application/json")) {
      throw apiError(400, kMsgExpectJSON);
    }
  }
  if (!allowRate(app, req, "login", 20)) throw apiError(429, kMsgRateLimited);
  SignInRequest in;
  decode(req, in);

  auto rows = app.DB->exec(req.ctx, kFindSignInUser, normalizeEmail(in.email));
  if (rows.empty()) {
    verifyPassword(decoyHash(), in.password);
    throw apiError(401, kMsgBadLogin);
  }
  User user{.id = rows.text(0, 0),
            .workspace_id = rows.text(0, 1),
            .email = rows.text(0, 2),
            .name = rows.text(0, 3),
            .role = rows.text(0, 4)};
  std::string storedHash = rows.text(0, 5);
  if (!verifyPassword(storedHash, in.password)) throw apiError(401, kMsgBadLogin);

  std::string token = newID("ses_");
  {
    db::Tx tx(*app.DB, req.ctx);
    // Waits for a password or access change of this workspace in progress;
    // the insert below then sees its outcome.
    tx.exec(kLockWorkspace, user.workspace_id);
    if (tx.exec(kInsertSignInSession, hash(token), user.id, storedHash).affected() != 1) {
      throw apiError(401, kMsgCredentialsChanged);
    }
    tx.exec(kInsertSignInAudit, user.workspace_id, user.id);
    tx.commit();
  }
  setSessionCookie(app, res, token);
  respondJSON(res, 200, tokenAndUser(token, user));
}

void logout(App& app, http::Request& req, http::Response& res) {
  // The clearing cookie goes out even if the deletion below fails: the
  // frame keeps headers on its error answer, and the browser forgets the
  // token either way.
  res.headers.add("Set-Cookie",
                  std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  std::string token = bearer(req);
  if (!token.empty()) app.DB->exec(req.ctx, kDeleteSession, hash(token));
  respond(res, 200, json::object{{"ok", true}});
}

void me(App& app, http::Request& req, http::Response& res) { respond(res, 200, auth(app, req)); }

}  // namespace

std::string bearer(const http::Request& req) {
  std::string_view header = req.header("Authorization");
  std::string_view token = header.starts_with("Bearer ") ? header.substr(7) : header;
  if (!token.empty()) return std::string(token);
  return cookieValue(req, kSessionCookie);
}

User auth(App& app, const http::Request& req) {
  std::string token = bearer(req);
  if (token.empty()) throw apiError(401, kMsgSignIn);
  auto rows = app.DB->exec(req.ctx, kAuthSession, hash(token));
  if (rows.empty()) throw apiError(401, kMsgSignIn);
  return User{.id = rows.text(0, 0),
              .workspace_id = rows.text(0, 1),
              .email = rows.text(0, 2),
              .name = rows.text(0, 3),
              .role = rows.text(0, 4),
              .device_id = rows.text(0, 5)};
}

User admin(App& app, const http::Request& req) {
  User user = auth(app, req);
  if (user.role != "admin") throw apiError(403, kMsgForbidden);
  return user;
}

std::string session(App& app, const http::Request& req, http::Response& res,
                    std::string_view deviceID, const User& user) {
  std::string token = newID("ses_");
  std::optional<std::string> device;
  if (!deviceID.empty()) device = std::string(deviceID);
  app.DB->exec(req.ctx, kInsertSession, hash(token), user.workspace_id, user.id, device);
  if (deviceID.empty()) setSessionCookie(app, res, token);
  return token;
}

void setSessionCookie(App& app, http::Response& res, std::string_view token) {
  std::string cookie = std::string(kSessionCookie) + "=" + std::string(token) +
                       "; Path=/; Max-Age=" + std::string(kSessionMaxAge) + "; HttpOnly";
  if (app.config.PublicURL.starts_with("https://")) cookie += "; Secure";
  cookie += "; SameSite=Strict";
  res.headers.add("Set-Cookie", cookie);
}

void validateAccount(std::string_view email, std::string_view name, std::string_view password) {
  // clean trims Unicode white space, so a name of spaces alone is empty here.
  if (!validInviteEmail(normalizeEmail(email)) || clean(name, kMaxNameBytes).empty() ||
      name.size() > kMaxNameBytes) {
    throw apiError(400, kMsgBadAccount);
  }
  checkPasswordRules(password);
}

std::string normalizeEmail(std::string_view email) { return toLowerASCII(trimSpace(email)); }

bool knownRole(std::string_view role) {
  return role == "admin" || role == "responder" || role == "viewer";
}

std::string_view publicBase(const App& app) {
  std::string_view url = app.config.PublicURL;
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

std::string clientHost(const http::Request& req) {
  // The split of a "host:port" text: "[v6]:port" or "host:port"; an address
  // without a port, or with stray colons or brackets, has no host.
  std::string_view addr = req.remoteAddr;
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return "";
    }
    std::string_view host = addr.substr(1, close - 1);
    std::string_view port = addr.substr(close + 2);
    if (host.find_first_of("[]") != std::string_view::npos ||
        port.find_first_of("[]:") != std::string_view::npos) {
      return "";
    }
    return std::string(host);
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return "";
  std::string_view host = addr.substr(0, colon);
  if (host.find_first_of(":[]") != std::string_view::npos) return "";
  if (addr.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return "";
  return std::string(host);
}

bool allowRate(App& app, const http::Request& req, std::string_view name, int limit) {
  return app.limiter.allow(std::string(name) + "|" + clientHost(req), limit);
}

void registerIdentityRoutes(App& app) {
  if (!app.config.Cloud) app.mux.add("POST /v1/setup", handle(app, setup));
  app.mux.add("POST /v1/auth/login", handle(app, login));
  app.mux.add("POST /v1/auth/logout", handle(app, logout));
  app.mux.add("GET /v1/me", handle(app, me));
  registerUserRoutes(app);
  registerInviteRoutes(app);
}

}  // namespace ravenly
