#pragma once
// Sign-in sessions of browsers, API clients and paired devices, and the
// one-time pairing codes: their SQL in one place. Tokens are never stored,
// only their digest.
#include <boost/describe.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/api/caller.h"
#include "db/transaction.h"

namespace ravenly {

// How long a session lives; also the Max-Age of the session cookie.
inline constexpr std::chrono::seconds kSessionLifetime = std::chrono::hours(24 * 30);

class SessionStore {
 public:
  // A session of `userId` (a device session when `deviceId` is not empty).
  static void create(db::Executor& db, std::string_view tokenHash, std::string_view workspaceId,
                     std::string_view userId, std::string_view deviceId = {},
                     std::chrono::seconds lifetime = kSessionLifetime);
  // A browser session, only while the user still has the password hash
  // `passwordHash` and is enabled; false otherwise.
  static bool createIfCredentialsHold(db::Executor& db, std::string_view tokenHash,
                                      std::string_view userId, std::string_view passwordHash);
  // The caller a live session belongs to: unexpired, user enabled, device
  // (if any) not revoked. One primary-key lookup.
  static std::optional<Caller> find(db::Executor& db, std::string_view tokenHash);
  // Ends the session; its user and workspace, or nothing when there was none.
  struct Owner {
    std::string userId;
    std::string workspaceId;
  };
  static std::optional<Owner> remove(db::Executor& db, std::string_view tokenHash);
  // Every session of a user, devices' included.
  static void removeAllOf(db::Executor& db, std::string_view userId, std::string_view workspaceId);
  // The browser and API sessions of a user, except `keep` (a token hash).
  static void removeBrowserSessionsOf(db::Executor& db, std::string_view userId,
                                      std::string_view workspaceId,
                                      std::optional<std::string> keep);
  static void removePairingCodesOf(db::Executor& db, std::string_view userId,
                                   std::string_view workspaceId);
};
BOOST_DESCRIBE_STRUCT(SessionStore::Owner, (), (userId, workspaceId))

}  // namespace ravenly
