#pragma once
// The delivery queue's statements: which devices an alert change reaches,
// and writing its deliveries. They run inside the caller's transaction.
#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/time.h"
#include "db/transaction.h"

namespace ravenly {

// An active device (not revoked, its user enabled) that an alert change
// reaches: its user is a recipient, or it already has a delivery of the alert.
struct DeliveryTarget {
  std::string deviceId;
  std::string userId;
  // The device still has an unreceived, unsuperseded audible delivery of the
  // alert that may keep sounding on its replacement.
  bool audibleCarry = false;
};
BOOST_DESCRIBE_STRUCT(DeliveryTarget, (), (deviceId, userId, audibleCarry))

// One row to insert.
struct NewDelivery {
  std::string id;
  std::string deviceId;
  json::value payload;  // the Delivery record
  bool audible = false;
  Time nextAttempt{};
};

class DeliveryStore {
 public:
  // One statement for every device. An unreceived audible reminder carries
  // only while `remindersRepeat` (the alert still has a reminder interval).
  static std::vector<DeliveryTarget> targets(db::Tx& tx, std::string_view workspaceId,
                                             std::string_view alertId,
                                             const std::vector<std::string>& recipientUserIds,
                                             bool remindersRepeat);

  // One statement: supersedes the unreceived deliveries of other revisions
  // of the alert on the devices of `rows`, and inserts `rows` (a row whose
  // alert, device and revision already exist is left as it is).
  static void supersedeAndInsert(db::Tx& tx, std::string_view workspaceId, std::string_view alertId,
                                 std::int64_t revision, int priority,
                                 std::vector<NewDelivery> rows);

  // Every unreceived delivery of the alert is superseded: it says so, and no
  // device sounds it (the alert was merged away as a duplicate).
  static void supersedeUnreceived(db::Executor& db, std::string_view alertId);

  // Announces the devices on the delivery channel (NOTIFY): PostgreSQL tells
  // every listening process once `tx` commits, and nobody if it rolls back.
  static void notifyDue(db::Tx& tx, std::string_view origin,
                        const std::vector<std::string>& deviceIds);
};

}  // namespace ravenly
