#pragma once
// Caller identity: sessions, role checks, the rate limiter and the audit trail
// that every endpoint uses.
#include <boost/describe.hpp>
#include <string>
#include <string_view>

#include "http/message.h"

namespace ravenly {

class App;

inline constexpr std::string_view kSessionCookie = "ravenly_session";

// A user as the API shows it and as `auth` returns the caller.
struct User {
  std::string id{};
  std::string workspace_id{};
  std::string email{};
  std::string name{};
  std::string role{};
  std::string device_id{};  // the device of a device session; omitted when empty
  bool disabled = false;

  bool omitField(std::string_view field) const { return field == "device_id" && device_id.empty(); }
};
BOOST_DESCRIBE_STRUCT(User, (), (id, workspace_id, email, name, role, device_id, disabled))

// The presented session token: "Authorization: Bearer <t>", a bare token in
// that header, or the session cookie.
std::string bearer(const http::Request& req);

// The caller, or apiError 401 "Войдите в Ravenly". One indexed query.
User auth(App& app, const http::Request& req);
// As auth, then apiError 403 "Недостаточно прав" unless the role is admin.
User admin(App& app, const http::Request& req);

// Counts one attempt of the client host under `name`; false once past `limit`
// within the current 60-second window.
bool allowRate(App& app, const http::Request& req, std::string_view name, int limit);

// A new browser or API session (`deviceID` empty) or device session for
// `user`, living 30 days; a browser session also gets the cookie. Returns
// the token, which is stored only as its hash.
std::string session(App& app, const http::Request& req, http::Response& res,
                    std::string_view deviceID, const User& user);

// The session cookie as the console keeps it (Secure when PUBLIC_URL is https).
void setSessionCookie(App& app, http::Response& res, std::string_view token);

// Account rules shared by set-up, invitation acceptance and hosted sign-up:
// apiError 400 for a bad e-mail or name, or a password outside 12 to 72 bytes.
void validateAccount(std::string_view email, std::string_view name, std::string_view password);

// An e-mail as stored: trimmed and lower-cased.
std::string normalizeEmail(std::string_view email);

// "admin", "responder" or "viewer", exactly.
bool knownRole(std::string_view role);

// PUBLIC_URL without trailing "/": the only allowed Origin of password calls
// (and of hosted sign-in) and the base of invitation links.
std::string_view publicBase(const App& app);

// The host part of the client's address ("" when the address has no port).
std::string clientHost(const http::Request& req);

// Best-effort audit row written after the act committed; a failure is logged
// ("admin audit failed") and never changes the answer.
void recordAudit(App& app, const http::Request& req, std::string_view action,
                 std::string_view target, const User& caller);

// Registers set-up (self-hosted only), sign-in, sign-out, the caller, users,
// passwords and invitations.
void registerIdentityRoutes(App& app);

}  // namespace ravenly
