/*
 * Turns administrator requests into invitation links and lets the holder of a link inspect it or
 * trade it for an account. The secret in a link is a random token: createInvite sends it back once
 * inside the URL and gives InvitationStore its hash, and the public routes hash the presented
 * token again to find the row. Acceptance checks validity twice, cheaply before the password is
 * hashed and again under a row lock, then writes the user, the accepted mark, the session and the
 * audit entry in one transaction. The session token goes to the client after that transaction
 * commits.
 */
#include "app/identity/invitation_routes.h"

#include <boost/describe.hpp>

#include "app/identity/email_address.h"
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

constexpr std::int64_t kDefaultHours = 72;
// Seven days of 24 hours; kMsgBadHours states this limit in words, so change both together.
constexpr std::int64_t kMaxHours = 168;
constexpr int kListLimit = 100;

constexpr const char* kMsgBadInviteEmail = "Укажите корректный email или оставьте поле пустым";
constexpr const char* kMsgUnknownRole = "Неизвестная роль";
constexpr const char* kMsgBadHours = "Срок приглашения: от 1 часа до 7 дней";
constexpr const char* kMsgEmailInUse =
    "Этот email уже используется. Управляйте существующим участником в разделе «Команда»";
// Shared by inspection and acceptance, with status 410. It also answers a token that matches no
// row, so the reply doesn't tell which case applied.
constexpr const char* kMsgInvalidInvite =
    "Приглашение уже использовано, отозвано или срок его действия истёк. Попросите "
    "администратора создать новую ссылку";
constexpr const char* kMsgBadEmail = "Укажите корректный email";
constexpr const char* kMsgOtherEmail = "Приглашение создано для другого email";
constexpr const char* kMsgAcceptEmailTaken =
    "Этот email уже используется. Войдите в существующий аккаунт";

struct CreateInviteRequest {
  std::string email;
  std::string role;
  // 0 asks for kDefaultHours. The type is signed so that a negative number reaches the range check
  // as it is.
  std::int64_t expires_in_hours = 0;
};
BOOST_DESCRIBE_STRUCT(CreateInviteRequest, (), (email, role, expires_in_hours))

struct TokenRequest {
  std::string token;
};
BOOST_DESCRIBE_STRUCT(TokenRequest, (), (token))

struct AcceptRequest {
  std::string token;
  std::string email;
  std::string name;
  std::string password;
};
BOOST_DESCRIBE_STRUCT(AcceptRequest, (), (token, email, name, password))

// Escapes text as a URL query component (space as "+").
std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters for bytes above 127, such as UTF-8 text: a negative char would make
  // c >> 4 index outside kHex. For example '/' is 0x2F, so it becomes "%2F".
  for (unsigned char c : text) {
    bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alphanumeric || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

void InvitationRoutes::registerRoutes(ApiRoutes& routes) {
  routes.add("GET /v1/invites", Access::Admin,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               db::Autocommit db(pool_, req.ctx);
               respond(res, 200, InvitationStore::list(db, caller.workspaceId, kListLimit));
             });
  routes.add("POST /v1/invites", Access::Admin,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               createInvite(req, res, caller);
             });
  routes.add("DELETE /v1/invites/{id}", Access::Admin,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               std::string id(req.param("id"));
               db::Autocommit db(pool_, req.ctx);
               // Nothing is revoked for an unknown id, an id of another workspace or an accepted
               // invitation, and the three get the same 404. Revoking twice succeeds both times
               // and reaches the audit call both times.
               if (!InvitationStore::revoke(db, id, caller.workspaceId)) {
                 throw ApiError(404, kMsgNotFound);
               }
               audit_.recordCommitted(req.ctx, caller, "invite.revoked", id);
               respond(res, 200, json::object{{"ok", true}});
             });
  // Registered without an access level, so the handler gets no Caller: holding the token is what
  // entitles the request. The token comes in the body and so stays out of the request URL.
  routes.add("POST /v1/invites/inspect", [this](http::Request& req, http::Response& res) {
    TokenRequest in;
    decode(req, in);
    db::Autocommit db(pool_, req.ctx);
    auto found = InvitationStore::inspect(db, hash(in.token));
    if (!found) throw ApiError(410, kMsgInvalidInvite);
    json::object out;
    out["workspace"] = found->workspaceName;
    out["email"] = found->email;
    out["role"] = found->role;
    out["expires_at"] = formatTime(found->expiresAt);
    respondJSON(res, 200, out);
  });
  routes.add("POST /v1/invites/accept",
             [this](http::Request& req, http::Response& res) { acceptInvite(req, res); });
}

void InvitationRoutes::createInvite(http::Request& req, http::Response& res, const Caller& caller) {
  CreateInviteRequest in;
  decode(req, in);
  std::string email = normalizeEmail(in.email);
  // An empty email is allowed and makes an open invitation, which acceptInvite doesn't tie to an
  // address.
  if (!email.empty() && !validInviteEmail(email)) throw ApiError(400, kMsgBadInviteEmail);
  std::string role = in.role.empty() ? "responder" : in.role;
  if (!knownRole(role)) throw ApiError(400, kMsgUnknownRole);
  // 0 becomes 72; 1 to 168 pass as given; -5 and 169 are refused with 400.
  std::int64_t hours = in.expires_in_hours == 0 ? kDefaultHours : in.expires_in_hours;
  if (hours < 1 || hours > kMaxHours) throw ApiError(400, kMsgBadHours);
  db::Autocommit db(pool_, req.ctx);
  // An early answer for the administrator, not a guarantee: the address can still be taken before
  // the link is used, and acceptInvite handles that through the unique violation.
  if (!email.empty() && UserStore::emailTaken(db, email)) throw ApiError(409, kMsgEmailInUse);

  std::string token = newID("inv_");
  // The reply is built from this struct. created_by is the display name for the reader, while
  // insert receives caller.userId for the column; insert also fills in the two times.
  Invite invite{.id = newID("invite_"),
                .email = email,
                .role = role,
                .created_by = caller.name,
                .status = "pending"};
  InvitationStore::insert(db, invite, caller.workspaceId, caller.userId, hash(token), hours);
  audit_.recordCommitted(req.ctx, caller, "invite.created", invite.id);
  json::object out;
  out["invite"] = json::encode(invite);
  // The token sits after '#', and browsers don't send the fragment to the server, so opening the
  // link doesn't put it in the request line.
  out["link"] = std::string(identity_.publicBase()) + "/join#token=" + queryEscape(token);
  respondJSON(res, 201, out);
}

void InvitationRoutes::acceptInvite(http::Request& req, http::Response& res) {
  // Checked first, so a refused attempt costs neither decoding nor a bcrypt run.
  if (!identity_.allowRate(req, "login", 20)) throw ApiError(429, kMsgRateLimited);
  AcceptRequest in;
  decode(req, in);
  std::string email = normalizeEmail(in.email);
  if (!validInviteEmail(email)) throw ApiError(400, kMsgBadEmail);
  validateAccount(email, in.name, in.password);
  std::string tokenHash = hash(in.token);
  {
    // Spares the bcrypt below for links that are plainly dead.
    db::Autocommit db(pool_, req.ctx);
    if (!InvitationStore::inspect(db, tokenHash)) throw ApiError(410, kMsgInvalidInvite);
  }
  std::string passwordHash = hashPassword(in.password);
  // The workspace and role stay empty here because they come from the locked invitation below, not
  // from the request.
  User user{.id = newID("usr_"), .email = email, .name = clean(in.name, kMaxNameBytes)};
  std::string token = newID("ses_");
  {
    db::Tx tx(pool_, req.ctx);
    // Used, revoked or expired since the check above, or accepted by a
    // concurrent request that held the row lock first.
    auto invite = InvitationStore::lockValid(tx, tokenHash);
    if (!invite) throw ApiError(410, kMsgInvalidInvite);
    user.workspace_id = invite->workspaceId;
    user.role = invite->role;
    // Both sides went through normalizeEmail, so a plain comparison is enough. Throwing here skips
    // the accepted mark and the commit, which leaves the invitation usable by the right address.
    if (!invite->email.empty() && invite->email != email) throw ApiError(400, kMsgOtherEmail);
    try {
      UserStore::insert(tx, user, passwordHash);
    } catch (const db::Error& e) {
      if (e.sqlstate == db::kUniqueViolation) throw ApiError(409, kMsgAcceptEmailTaken);
      throw;
    }
    // Must share the transaction with lockValid: the row lock is what keeps a second request from
    // accepting the same invitation before this mark is committed.
    InvitationStore::markAccepted(tx, invite->id, user.id);
    SessionStore::create(tx, hash(token), user.workspace_id, user.id);
    AuditLog::record(tx, user.workspace_id, user.id, "invite.accepted", invite->id);
    tx.commit();
  }
  // Placed after the commit, so a failed transaction hands out no token. The database has just its
  // hash.
  identity_.setSessionCookie(res, token);
  respondJSON(res, 201, json::object{{"token", token}, {"user", json::encode(user)}});
}

}  // namespace ravenly
