#pragma once
// Paired devices, their one-time pairing codes and the sessions bound to
// them: every statement about them in one place. Codes are never stored,
// only their digest.
#include <boost/describe.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/identity/user.h"
#include "core/json.h"
#include "core/time.h"
#include "db/transaction.h"

namespace ravenly {

// Values of `devices.mode`: how the device wants to be woken. WebSocket and
// polling serve every mode.
namespace device_mode {
inline constexpr std::string_view kWebSocket = "websocket";
inline constexpr std::string_view kFCM = "fcm";
inline constexpr std::string_view kAPNs = "apns";
}  // namespace device_mode

// A device as the API lists it; push tokens are never shown.
struct DeviceView {
  std::string id;
  std::string user_id;
  std::string user_name;
  std::string name;
  std::string mode;
  bool revoked = false;
  std::optional<Time> last_seen;
  json::value diagnostics;  // as the device reported it
};
BOOST_DESCRIBE_STRUCT(DeviceView, (),
                      (id, user_id, user_name, name, mode, revoked, last_seen, diagnostics))

class DeviceStore {
 public:
  // Stores a code of `userId` valid for `lifetime` from the database's now;
  // returns its expiry.
  static Time createPairingCode(db::Executor& db, std::string_view codeHash,
                                std::string_view workspaceId, std::string_view userId,
                                std::chrono::seconds lifetime);

  struct PairingOwner {
    std::string workspaceId;
    std::string userId;
    // The owner as of now; nothing when the user is disabled (or gone).
    std::optional<User> user;
  };
  // Consumes an unexpired code (deleted; a rollback brings it back).
  // Nothing when there is no such code.
  static std::optional<PairingOwner> takePairingCode(db::Tx& tx, std::string_view codeHash);

  // Inserts an active device; returns its creation time (the transaction's
  // start, the same instant the session bound to it counts from).
  static Time insert(db::Tx& tx, std::string_view id, std::string_view workspaceId,
                     std::string_view userId, std::string_view name, std::string_view mode);

  // The devices of the workspace, of one owner when `ownerId` is set,
  // revoked ones included, newest first.
  static std::vector<DeviceView> list(db::Executor& db, std::string_view workspaceId,
                                      std::optional<std::string_view> ownerId);

  // Marks the device revoked and forgets its push token, when it belongs to
  // the workspace (and to `ownerId` when set); then deletes its sessions.
  // false when no such device: nothing changed.
  static bool revoke(db::Tx& tx, std::string_view id, std::string_view workspaceId,
                     std::optional<std::string_view> ownerId);

  // What the device reports about itself; `diagnostics` is stored as given
  // (JSON null included). Marks it seen now. false when the device is no
  // longer active in the workspace.
  static bool report(db::Executor& db, std::string_view id, std::string_view workspaceId,
                     std::string_view pushToken, std::string_view mode,
                     const json::value& diagnostics);
};

}  // namespace ravenly
