// Invitations: creation, listing and revocation by administrators; public
// inspection and acceptance by whoever holds the link.
#include "app/invites.h"

#include "app/app.h"
#include "app/auth.h"
#include "app/frame.h"
#include "app/passwords.h"
#include "core/ids.h"
#include "core/text.h"
#include "db/pool.h"
#include "model/email.h"

namespace ravenly {
namespace {

// Applied through clean when a member is created in acceptInvite. The unit is bytes, so Cyrillic
// in UTF-8, at two bytes a letter, fills it after about 50 letters.
constexpr std::size_t kMaxNameBytes = 100;
constexpr std::int64_t kDefaultHours = 72;
// 168 hours is the 7 days that kMsgBadHours promises, so the two must change together.
constexpr std::int64_t kMaxHours = 168;
// The listing has no paging: only the newest 100 invitations of the workspace are returned.
constexpr int kListLimit = 100;

constexpr const char* kMsgBadInviteEmail = "Укажите корректный email или оставьте поле пустым";
constexpr const char* kMsgUnknownRole = "Неизвестная роль";
constexpr const char* kMsgBadHours = "Срок приглашения: от 1 часа до 7 дней";
constexpr const char* kMsgEmailInUse =
    "Этот email уже используется. Управляйте существующим участником в разделе «Команда»";
// One text covers a used, revoked, expired or unknown token, so the answer does not tell the
// holder which of them applies.
constexpr const char* kMsgInvalidInvite =
    "Приглашение уже использовано, отозвано или срок его действия истёк. Попросите "
    "администратора создать новую ссылку";
constexpr const char* kMsgBadEmail = "Укажите корректный email";
constexpr const char* kMsgOtherEmail = "Приглашение создано для другого email";
constexpr const char* kMsgAcceptEmailTaken =
    "Этот email уже используется. Войдите в существующий аккаунт";

// The status rule, in order: accepted, revoked (also when the creator can no
// longer invite), expired, pending.
constexpr std::string_view kListInvites = R"sql(
SELECT i.id, i.email, i.role, u.name, i.created_at, i.expires_at, i.accepted_at,
       CASE WHEN i.accepted_at IS NOT NULL THEN 'accepted'
            WHEN i.revoked_at IS NOT NULL OR u.disabled OR u.role <> 'admin' THEN 'revoked'
            WHEN i.expires_at <= now() THEN 'expired'
            ELSE 'pending' END
  FROM invites i
  JOIN users u ON u.id = i.created_by
 WHERE i.workspace_id = $1
 ORDER BY i.created_at DESC, i.id DESC
 LIMIT $2)sql";

// Looks across all workspaces, since an address may belong to one user only. It locks nothing; the
// unique violation caught in acceptInvite has the final say.
constexpr std::string_view kEmailTaken = "SELECT 1 FROM users WHERE email = $1";

// Both times come from the database clock and are returned, so the answer shows exactly what was
// stored and what the validity checks will compare.
constexpr std::string_view kInsertInvite = R"sql(
INSERT INTO invites (id, workspace_id, created_by, token_hash, email, role, created_at, expires_at)
VALUES ($1, $2, $3, $4, $5, $6, now(), now() + make_interval(hours => $7::int))
RETURNING created_at, expires_at)sql";

// Matches again an invitation revoked before, keeping its first revocation time.
constexpr std::string_view kRevokeInvite = R"sql(
UPDATE invites SET revoked_at = COALESCE(revoked_at, now())
 WHERE id = $1 AND workspace_id = $2 AND accepted_at IS NULL)sql";

// A valid invitation: unused, unrevoked, unexpired by the wall clock (not the
// transaction start), and its creator still an enabled administrator.
constexpr std::string_view kInspectInvite = R"sql(
SELECT w.name, i.email, i.role, i.expires_at
  FROM invites i
  JOIN users u ON u.id = i.created_by
  JOIN workspaces w ON w.id = i.workspace_id
 WHERE i.token_hash = $1 AND i.revoked_at IS NULL AND i.accepted_at IS NULL
   AND i.expires_at > clock_timestamp() AND NOT u.disabled AND u.role = 'admin')sql";

// The same validity, locking the invitation against a second acceptance and
// the creator's row against a concurrent demotion or disabling until the
// accepting transaction ends.
constexpr std::string_view kLockValidInvite = R"sql(
SELECT i.id, i.workspace_id, i.email, i.role
  FROM invites i
  JOIN users u ON u.id = i.created_by
 WHERE i.token_hash = $1 AND i.revoked_at IS NULL AND i.accepted_at IS NULL
   AND i.expires_at > clock_timestamp() AND NOT u.disabled AND u.role = 'admin'
   FOR UPDATE OF i FOR SHARE OF u)sql";

constexpr std::string_view kInsertMember = R"sql(
INSERT INTO users (id, workspace_id, email, name, password_hash, role)
VALUES ($1, $2, $3, $4, $5, $6))sql";

// Setting accepted_at is what uses the invitation up: the inspect, lock and revoke statements all
// require it to be null.
constexpr std::string_view kMarkAccepted =
    "UPDATE invites SET accepted_at = now(), accepted_by = $2 WHERE id = $1";

constexpr std::string_view kInsertSession = R"sql(
INSERT INTO sessions (token_hash, workspace_id, user_id, expires_at)
VALUES ($1, $2, $3, now() + interval '30 days'))sql";

constexpr std::string_view kInsertAcceptAudit = R"sql(
INSERT INTO audit (workspace_id, user_id, action, target)
VALUES ($1, $2, 'invite.accepted', $3))sql";

struct CreateInviteRequest {
  std::string email;
  std::string role;
  // Zero stands for "not given" and becomes kDefaultHours, so a request that sends 0 gets 72 hours
  // rather than an error.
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
  // The bytes must be unsigned: with a signed char, a byte above 0x7F would give a negative index
  // into kHex. UTF-8 text is escaped byte by byte, so 0xC3 becomes "%C3" (high digit 12, low digit
  // 3). A literal "+" becomes "%2B" and cannot be confused with an escaped space.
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

void invites(App& app, http::Request& req, http::Response& res) {
  User caller = admin(app, req);
  auto rows = app.DB->exec(req.ctx, kListInvites, caller.workspace_id, kListLimit);
  std::vector<Invite> out;
  out.reserve(rows.rows());
  for (int i = 0; i < rows.rows(); ++i) {
    // The column numbers follow the select list of kListInvites; reordering one means reordering
    // the other.
    out.push_back(Invite{.id = rows.text(i, 0),
                         .email = rows.text(i, 1),
                         .role = rows.text(i, 2),
                         .created_by = rows.text(i, 3),
                         .created_at = rows.time(i, 4),
                         .expires_at = rows.time(i, 5),
                         .accepted_at = rows.optTime(i, 6),
                         .status = rows.text(i, 7)});
  }
  respond(res, 200, out);
}

// Checks the request, stores the invitation under the hash of a fresh token and answers with the
// link. An empty email makes an invitation that any address may accept; a given one is compared in
// acceptInvite.
void createInvite(App& app, http::Request& req, http::Response& res) {
  User caller = admin(app, req);
  CreateInviteRequest in;
  decode(req, in);
  std::string email = normalizeEmail(in.email);
  if (!email.empty() && !validInviteEmail(email)) throw apiError(400, kMsgBadInviteEmail);
  std::string role = in.role.empty() ? "responder" : in.role;
  if (!knownRole(role)) throw apiError(400, kMsgUnknownRole);
  std::int64_t hours = in.expires_in_hours == 0 ? kDefaultHours : in.expires_in_hours;
  if (hours < 1 || hours > kMaxHours) throw apiError(400, kMsgBadHours);
  // An early answer for the administrator. The address can still be taken between this check and
  // acceptance, where the insert detects it.
  if (!email.empty() && !app.DB->exec(req.ctx, kEmailTaken, email).empty()) {
    throw apiError(409, kMsgEmailInUse);
  }

  // Only the hash reaches the database, so the link in this answer is the one chance to see the
  // token; a lost link needs a new invitation.
  std::string token = newID("inv_");
  Invite invite{.id = newID("invite_"),
                .email = email,
                .role = role,
                .created_by = caller.name,
                .status = "pending"};
  auto times = app.DB->exec(req.ctx, kInsertInvite, invite.id, caller.workspace_id, caller.id,
                            hash(token), email, role, static_cast<long long>(hours));
  invite.created_at = times.time(0, 0);
  invite.expires_at = times.time(0, 1);
  recordAudit(app, req, "invite.created", invite.id, caller);

  json::object out;
  out["invite"] = json::encode(invite);
  // Browsers do not send the part after "#" to the server, which keeps the token out of the page
  // request and its logs.
  out["link"] = std::string(publicBase(app)) + "/join#token=" + queryEscape(token);
  respondJSON(res, 201, out);
}

void revokeInvite(App& app, http::Request& req, http::Response& res) {
  User caller = admin(app, req);
  std::string id(req.param("id"));
  // No row matches for an unknown id, another workspace's invitation or one already accepted, and
  // all three answer 404. Revoking twice succeeds both times.
  if (app.DB->exec(req.ctx, kRevokeInvite, id, caller.workspace_id).affected() == 0) {
    throw apiError(404, kMsgNotFound);
  }
  recordAudit(app, req, "invite.revoked", id, caller);
  respond(res, 200, json::object{{"ok", true}});
}

// Needs no session: the token in the body is the only credential. It changes nothing, so a link
// can be inspected repeatedly before it is accepted.
void inspectInvite(App& app, http::Request& req, http::Response& res) {
  TokenRequest in;
  decode(req, in);
  auto rows = app.DB->exec(req.ctx, kInspectInvite, hash(in.token));
  if (rows.empty()) throw apiError(410, kMsgInvalidInvite);
  json::object out;
  out["workspace"] = rows.text(0, 0);
  out["email"] = rows.text(0, 1);
  out["role"] = rows.text(0, 2);
  out["expires_at"] = formatTime(rows.time(0, 3));
  respondJSON(res, 200, out);
}

// Checks the input and the token, hashes the password, then creates the member, uses up the
// invitation and opens a session in one transaction. The earlier token check holds no lock, so the
// token is checked again under lock inside.
void acceptInvite(App& app, http::Request& req, http::Response& res) {
  if (!allowRate(app, req, "login", 20)) throw apiError(429, kMsgRateLimited);
  AcceptRequest in;
  decode(req, in);
  std::string email = normalizeEmail(in.email);
  if (!validInviteEmail(email)) throw apiError(400, kMsgBadEmail);
  validateAccount(email, in.name, in.password);
  std::string tokenHash = hash(in.token);
  // Spares the bcrypt below for links that are plainly dead.
  if (app.DB->exec(req.ctx, kInspectInvite, tokenHash).empty()) {
    throw apiError(410, kMsgInvalidInvite);
  }
  // Hashing is slow on purpose, so it is done before the transaction opens; otherwise the
  // invitation and creator rows would stay locked meanwhile.
  std::string passwordHash = hashPassword(in.password);

  // Workspace and role are left unset here and filled from the locked invitation, never from the
  // request.
  User user{.id = newID("usr_"), .email = email, .name = clean(in.name, kMaxNameBytes)};
  std::string token = newID("ses_");
  {
    db::Tx tx(*app.DB, req.ctx);
    auto invite = tx.exec(kLockValidInvite, tokenHash);
    // Used, revoked or expired since the check above, or accepted by a
    // concurrent request that held the row lock first.
    if (invite.empty()) throw apiError(410, kMsgInvalidInvite);
    std::string inviteID = invite.text(0, 0);
    user.workspace_id = invite.text(0, 1);
    std::string boundEmail = invite.text(0, 2);
    user.role = invite.text(0, 3);
    // Both sides went through normalizeEmail, so plain comparison is enough. Throwing here
    // precedes kMarkAccepted, so the invitation stays usable for the right address.
    if (!boundEmail.empty() && boundEmail != email) throw apiError(400, kMsgOtherEmail);
    try {
      tx.exec(kInsertMember, user.id, user.workspace_id, user.email, user.name, passwordHash,
              user.role);
    } catch (const db::Error& e) {
      if (e.sqlstate == db::kUniqueViolation) throw apiError(409, kMsgAcceptEmailTaken);
      throw;
    }
    tx.exec(kMarkAccepted, inviteID, user.id);
    tx.exec(kInsertSession, hash(token), user.workspace_id, user.id);
    tx.exec(kInsertAcceptAudit, user.workspace_id, user.id, inviteID);
    tx.commit();
  }
  // Comes after the commit, so the client never receives a token for a session that was not
  // stored.
  setSessionCookie(app, res, token);
  respondJSON(res, 201, json::object{{"token", token}, {"user", json::encode(user)}});
}

}  // namespace

// The first three handlers call admin themselves; inspect and accept do not, as the invited person
// has no account yet.
void registerInviteRoutes(App& app) {
  app.mux.add("GET /v1/invites", handle(app, invites));
  app.mux.add("POST /v1/invites", handle(app, createInvite));
  app.mux.add("DELETE /v1/invites/{id}", handle(app, revokeInvite));
  app.mux.add("POST /v1/invites/inspect", handle(app, inspectInvite));
  app.mux.add("POST /v1/invites/accept", handle(app, acceptInvite));
}

}  // namespace ravenly
