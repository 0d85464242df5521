/*
 * Builds the API's user from a signed-in caller and checks the details of a new account.
 * Validation and sign-in both pass addresses through normalizeEmail, so they judge and look up the
 * same spelling.
 */
#include "app/identity/user.h"

#include "app/api/errors.h"
#include "app/identity/email_address.h"
#include "app/identity/passwords.h"
#include "core/text.h"

namespace ravenly {
namespace {

constexpr const char* kMsgBadAccount = "Укажите имя и корректный email";

}  // namespace

User userOf(const Caller& caller) {
  // disabled is not set here and stays false.
  return User{.id = caller.userId,
              .workspace_id = caller.workspaceId,
              .email = caller.email,
              .name = caller.name,
              .role = caller.role,
              .device_id = caller.deviceId};
}

void validateAccount(std::string_view email, std::string_view name, std::string_view password) {
  // clean trims Unicode white space, so a name of spaces alone is empty here.
  if (!validInviteEmail(normalizeEmail(email)) || clean(name, kMaxNameBytes).empty() ||
      name.size() > kMaxNameBytes) {
    // The name's limit counts bytes as sent, before trimming: 60 two-byte Cyrillic letters are 120
    // bytes and end here.
    throw ApiError(400, kMsgBadAccount);
  }
  checkPasswordRules(password);
}

std::string normalizeEmail(std::string_view email) { return toLowerASCII(trimSpace(email)); }

bool knownRole(std::string_view role) {
  return role == "admin" || role == "responder" || role == "viewer";
}

}  // namespace ravenly
