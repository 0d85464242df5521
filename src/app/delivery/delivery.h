#pragma once
// The payload of one delivery: what a device receives for one revision of an
// alert, stored in `deliveries.payload` and handed to the device unchanged.
#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"

namespace ravenly {

// Values of `deliveries.status`. The column is informational: the queues
// select on received_at, superseded, next_attempt and the provider columns.
namespace delivery_status {
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kDispatched = "dispatched";
inline constexpr std::string_view kApnsAccepted = "apns_accepted";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kReceived = "received";
inline constexpr std::string_view kDisplayed = "displayed";
inline constexpr std::string_view kSuperseded = "superseded";
}  // namespace delivery_status

// Keys are written in member order. `alert` holds the document as
// encodeAlert wrote it, so keys of newer versions travel to the device too.
struct Delivery {
  std::string id;  // the row's id
  std::string alert_id;
  std::int64_t revision = 0;  // the alert revision this delivery carries
  bool audible = false;       // the `audible` column at insert
  json::value alert;
  bool reminder = false;  // the change was a reminder of the alert timers
  bool superseded = false;
};
BOOST_DESCRIBE_STRUCT(Delivery, (), (id, alert_id, revision, audible, alert, reminder, superseded))

// Queue order of an alert's deliveries: 0 for exactly "critical", 1 for
// exactly "warning", 2 for anything else; lower is served first.
int deliveryPriority(std::string_view notificationSeverity);

}  // namespace ravenly
