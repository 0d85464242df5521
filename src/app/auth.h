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
  std::string id;
  std::string workspace_id;
  std::string email;
  std::string name;
  std::string role;
  std::string device_id;  // the device of a device session; omitted when empty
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

// Best-effort audit row written after the act committed; a failure is logged
// ("admin audit failed") and never changes the answer.
void recordAudit(App& app, const http::Request& req, std::string_view action,
                 std::string_view target, const User& caller);

}  // namespace ravenly
