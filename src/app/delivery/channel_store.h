#pragma once
// The device channel's statements: claiming a device's due deliveries, the
// per-tick checks batched over every connected device, one delivery as its
// device fetches it, and receipts.
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/json.h"
#include "db/transaction.h"

namespace ravenly {

// One delivery handed to a device.
struct ClaimedDelivery {
  std::string payload;  // the stored Delivery JSON, as text
  std::string alertId;
  std::int64_t revision = 0;
  int attempts = 0;  // after this hand-over
};
BOOST_DESCRIBE_STRUCT(ClaimedDelivery, (), (payload, alertId, revision, attempts))

// Where a receipt finds its delivery.
struct ReceiptTarget {
  std::string alertId;
  std::int64_t revision = 0;
  bool received = false;
  bool displayed = false;
};
BOOST_DESCRIBE_STRUCT(ReceiptTarget, (), (alertId, revision, received, displayed))

class ChannelStore {
 public:
  // At most this many deliveries are handed over per claim.
  static constexpr int kClaimLimit = 50;

  // One statement, outside any transaction: takes up to kClaimLimit due
  // deliveries of the device (not received, not superseded, next_attempt
  // reached; critical first, then older first), marks them dispatched, counts
  // the attempt and makes them due again in 15 seconds unless a receipt comes;
  // a delivery's first hand-over on any channel writes its "dispatched"
  // timeline entry with `channel` as the actor. Rows another claim holds are
  // skipped. Returned in queue order.
  static std::vector<ClaimedDelivery> claim(db::Executor& db, std::string_view workspaceId,
                                            std::string_view deviceId, std::string_view channel);

  // Stamps the device's last contact.
  static void markSeen(db::Executor& db, std::string_view workspaceId, std::string_view deviceId);

  // The per-tick checks of all connected devices, one statement each.
  // Sessions (by token digest) that still authenticate: unexpired, user
  // enabled, device not revoked.
  static std::unordered_set<std::string> liveSessions(db::Executor& db,
                                                      const std::vector<std::string>& tokenHashes);
  // Devices that have a delivery due now.
  static std::unordered_set<std::string> dueDevices(db::Executor& db,
                                                    const std::vector<std::string>& deviceIds);
  static void markSeen(db::Executor& db, const std::vector<std::string>& deviceIds);

  // The delivery `id` of the device, its payload with `superseded` and
  // `audible` taken from the row; nothing when the device has no such
  // delivery. Changes nothing.
  static std::optional<json::value> find(db::Executor& db, std::string_view workspaceId,
                                         std::string_view deviceId, std::string_view id);

  // Locks the delivery `id` of the device (FOR UPDATE); nothing when there
  // is none.
  static std::optional<ReceiptTarget> lockForReceipt(db::Tx& tx, std::string_view workspaceId,
                                                     std::string_view deviceId,
                                                     std::string_view id);
  // Stamp the receipt on the row and append its timeline entry.
  static void markReceived(db::Tx& tx, std::string_view id);
  static void markDisplayed(db::Tx& tx, std::string_view id);
};

}  // namespace ravenly
