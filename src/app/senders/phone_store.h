#pragma once
// The SQL of the phone channel: users' phone settings
// (`notification_contacts`) and the SMS and voice notifications
// (`phone_notifications`) scheduled for critical pages.
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "db/transaction.h"

namespace ravenly {

// Values of `phone_notifications.status`.
namespace phone_status {
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kSending = "sending";
inline constexpr std::string_view kSent = "sent";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kUncertain = "uncertain";
inline constexpr std::string_view kCancelled = "cancelled";
}  // namespace phone_status

struct PhoneContact {
  std::string userId;
  std::string phone;
  bool sms = false;
  bool voice = false;
  std::int64_t delaySeconds = 60;
};
BOOST_DESCRIBE_STRUCT(PhoneContact, (), (userId, phone, sms, voice, delaySeconds))

struct PhoneNotification {
  std::string id;
  std::string workspaceId;
  std::string alertId;
  std::string userId;
  std::string phone;
  std::string channel;  // "sms" or "voice"
};
BOOST_DESCRIBE_STRUCT(PhoneNotification, (), (id, workspaceId, alertId, userId, phone, channel))

namespace PhoneStore {

// The caller's settings; nothing when the user never saved any.
std::optional<PhoneContact> contact(db::Executor& db, std::string_view workspaceId,
                                    std::string_view userId);
// Inserts or replaces the caller's settings; returns them as stored.
PhoneContact saveContact(db::Executor& db, std::string_view workspaceId,
                         const PhoneContact& contact);

// Settings of the given users of the workspace who may be paged by phone:
// not disabled and not viewers.
std::vector<PhoneContact> pageableContacts(db::Executor& db, std::string_view workspaceId,
                                           const std::vector<std::string>& userIds);

// Cancels the alert's pending notifications; with `keepUsers`, only those of
// other users.
void cancelPending(db::Executor& db, std::string_view workspaceId, std::string_view alertId,
                   const std::vector<std::string>* keepUsers = nullptr);

// Schedules a notification. An existing id is revived only when it was
// cancelled and never attempted; anything else existing stays untouched.
void schedule(db::Executor& db, const PhoneNotification& notification, Time nextAttempt);

// Interrupted sends: "sending" for more than 2 minutes becomes "uncertain".
void markStuckUncertain(db::Executor& db);

// The earliest due pending notification, locked (SKIP LOCKED) in `tx`.
std::optional<PhoneNotification> takeDue(db::Tx& tx);
// Whether the notification is still wanted as far as the database tells:
// the alert exists and fires, the user may be paged, and the user's
// settings still have this phone with this channel on.
bool stillWanted(db::Executor& db, const PhoneNotification& notification);
void setStatus(db::Executor& db, std::string_view id, std::string_view status);
void markSending(db::Executor& db, std::string_view id);
// The provider's outcome, only while the row is still "sending".
void storeOutcome(db::Executor& db, std::string_view id, std::string_view status,
                  std::string_view lastError, std::string_view providerId);
// The timeline row of an outcome: no device, no revision.
void timelineRow(db::Executor& db, const PhoneNotification& notification, std::string_view kind,
                 std::string_view detail);

}  // namespace PhoneStore
}  // namespace ravenly
