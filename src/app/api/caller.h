#pragma once
// Who is calling: the signed-in person, their role and workspace, and the
// session (a browser or API session, or a paired device's) they called with.
// The frame finds it once per request and hands it to the endpoint.
#include <string>
#include <string_view>

#include "http/message.h"

namespace ravenly {

// What a route requires of its caller.
enum class Access {
  Public,     // no session needed
  SignedIn,   // any valid session of any role, browser or device
  NotViewer,  // signed in with role admin or responder
  Admin,      // signed in with role admin
  Device,     // a device session
};

struct Caller {
  std::string userId;
  std::string workspaceId;
  std::string email;
  std::string name;
  std::string role;         // "admin", "responder" or "viewer"
  std::string deviceId;     // set for a device session
  std::string sessionHash;  // digest of the presented session token
  bool viaCookie = false;   // the token came from the session cookie

  bool isAdmin() const { return role == "admin"; }
  bool isViewer() const { return role == "viewer"; }
  bool isDevice() const { return !deviceId.empty(); }
};

// Finds the caller of a request; implemented by the identity subsystem.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // The caller when it may use a route of `access` (not Public); throws
  // ApiError 401 "Войдите в Ravenly" without a valid session and 403
  // "Недостаточно прав" for a role or session kind the route refuses.
  virtual Caller authenticate(const http::Request& req, Access access) = 0;
};

}  // namespace ravenly
