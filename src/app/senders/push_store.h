#pragma once
// The SQL of the push senders (APNs and FCM): claiming unreceived deliveries
// of push devices with a lease, re-reading one before its push, writing the
// provider's outcome back, and the timeline rows of the outcome.
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/time.h"
#include "db/transaction.h"

namespace ravenly {

// One claimed delivery.
struct PushJob {
  std::string id;
  std::string workspaceId;
  std::string alertId;
  std::string deviceId;
  std::int64_t revision = 0;
  int priority = 0;
  std::int64_t attempts = 0;  // after the claim's increment
  Time createdAt{};
};
BOOST_DESCRIBE_STRUCT(PushJob, (),
                      (id, workspaceId, alertId, deviceId, revision, priority, attempts, createdAt))

// What a push needs of a delivery right before it is sent.
struct PushTarget {
  std::string pushToken;
  json::value payload;
};
BOOST_DESCRIBE_STRUCT(PushTarget, (), (pushToken, payload))

// A push the provider refused, or could not be sent at all.
namespace timeline_kind {
inline constexpr std::string_view kDeliveryFailed = "delivery_failed";
}  // namespace timeline_kind

// Which provider wakes a device (`devices.mode`).
enum class PushProvider { APNs, FCM };

namespace PushStore {

// Leases (45 seconds) and counts an attempt for up to `limit` deliveries of
// the provider's devices that are unreceived, not superseded, due and not
// leased, skipping rows other senders hold; APNs also skips deliveries it
// already handed over and those at 5 attempts. Returned in queue order
// (priority, then age).
std::vector<PushJob> claim(db::Executor& db, PushProvider provider, int limit);

// The device's push token and the stored payload, while the device is not
// revoked, its user not disabled, and the delivery neither superseded nor
// received; nothing otherwise.
std::optional<PushTarget> apnsTarget(db::Executor& db, std::string_view deliveryId);
// The device's push token while the device is not revoked and the delivery
// not superseded.
std::optional<std::string> fcmToken(db::Executor& db, std::string_view deliveryId);

// Ends the lease with the outcome: `status` unless a receipt already came
// in, `lastError`, the next attempt `retryAfterSeconds` from now, and (for
// an accepted APNs push) `apns_accepted_at`. Superseded rows stay as they are.
void writeOutcome(db::Executor& db, std::string_view deliveryId, std::string_view status,
                  std::string_view lastError, std::int64_t retryAfterSeconds, bool apnsAccepted);

// A timeline row written directly by a sender: no revision when absent.
void timelineRow(db::Executor& db, const PushJob& job, std::string_view kind,
                 std::string_view actor, std::optional<std::int64_t> revision,
                 std::string_view detail);

}  // namespace PushStore
}  // namespace ravenly
