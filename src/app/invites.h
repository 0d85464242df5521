#pragma once
// Invitations: an administrator's one-time link that lets a new member join
// the workspace with a fixed role.
#include <boost/describe.hpp>
#include <optional>
#include <string>

#include "core/time.h"

namespace ravenly {

class App;

// An invitation as the API shows it.
struct Invite {
  std::string id;
  std::string email;  // "" for an open invitation
  std::string role;
  std::string created_by;  // the creator's display name
  Time created_at{};
  Time expires_at{};
  std::optional<Time> accepted_at{};
  std::string status;  // "pending", "accepted", "revoked" or "expired"
};
BOOST_DESCRIBE_STRUCT(Invite, (),
                      (id, email, role, created_by, created_at, expires_at, accepted_at, status))

// GET/POST /v1/invites, DELETE /v1/invites/{id}, inspect and accept.
void registerInviteRoutes(App& app);

}  // namespace ravenly
