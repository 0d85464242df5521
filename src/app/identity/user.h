#pragma once
// A workspace member as the API shows it, and the account rules shared by
// set-up, creation by an administrator, invitation acceptance and hosted
// sign-up.
#include <boost/describe.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "app/api/caller.h"

namespace ravenly {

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

// The caller as the API shows them (`GET /v1/me`).
User userOf(const Caller& caller);

inline constexpr std::size_t kMaxNameBytes = 100;

// ApiError 400 for a bad e-mail or name, or a password outside 12 to 72 bytes.
void validateAccount(std::string_view email, std::string_view name, std::string_view password);

// An e-mail as stored: trimmed and lower-cased.
std::string normalizeEmail(std::string_view email);

// "admin", "responder" or "viewer", exactly.
bool knownRole(std::string_view role);

}  // namespace ravenly
