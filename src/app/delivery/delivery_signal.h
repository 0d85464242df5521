#pragma once
// Waking the devices a delivery was just written for, instead of letting them
// wait for the device channel's next tick. Two paths carry the same news:
//
//   - in this process: the delivery queue registers a post-commit hook on the
//     enqueueing transaction (db::Tx::afterCommit), which hands the device ids
//     to the DeliverySignal once the rows are visible to everyone;
//   - across processes and sites: the same transaction sends a NOTIFY on
//     kDeliveryChannel, which PostgreSQL delivers only at commit; each process
//     listens once (DeliveryListener) and wakes the devices named in it.
//
// A notification names the process that sent it, so the sender's own
// listener skips what its post-commit hook already did. Both are only a
// shortcut: the channel's tick still finds every due delivery.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravenly {

// The LISTEN/NOTIFY channel of new deliveries.
inline constexpr std::string_view kDeliveryChannel = "ravenly_deliveries";

class DeliverySignal {
 public:
  virtual ~DeliverySignal() = default;
  // Devices that have new deliveries, committed. Called on the committing
  // thread; must return quickly and never throw.
  virtual void wake(const std::vector<std::string>& deviceIds) = 0;
  // Names this process in its notifications (a random token).
  virtual const std::string& origin() const = 0;
};

// One notification: which process sent it, and the devices it wakes.
struct WakeNotice {
  std::string origin;
  std::vector<std::string> deviceIds;
};

// The NOTIFY payloads announcing `deviceIds`: "<origin> <id>,<id>,…", split
// so that none passes PostgreSQL's payload limit.
std::vector<std::string> wakePayloads(std::string_view origin,
                                      const std::vector<std::string>& deviceIds);

// Reads a payload written by wakePayloads; nothing for anything else.
std::optional<WakeNotice> parseWakePayload(std::string_view payload);

}  // namespace ravenly
