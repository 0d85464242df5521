#pragma once
// One entry of an alert's history, as a plain value: what `timeline` (in
// alert_store.h) writes, and the kinds of entries the server records.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/alerts/alert.h"

namespace ravenly {

// Kinds of timeline entries. Delivery receipts and push-provider results add
// kinds of their own next to the code that writes them.
namespace timeline_kind {
inline constexpr std::string_view kAccepted = "accepted";
inline constexpr std::string_view kDeduplicated = "deduplicated";
inline constexpr std::string_view kResolved = "resolved";
inline constexpr std::string_view kReopened = "reopened";
inline constexpr std::string_view kSeverityUpgraded = "severity_upgraded";
inline constexpr std::string_view kSourceSilenceInterrupted = "source_silence_interrupted";
inline constexpr std::string_view kIgnored = "ignored";
inline constexpr std::string_view kActed = "acted";
inline constexpr std::string_view kCommentAdded = "comment_added";
inline constexpr std::string_view kMerged = "merged";
inline constexpr std::string_view kSourceSilenceCreated = "source_silence_created";
inline constexpr std::string_view kSourceSilenceCancelled = "source_silence_cancelled";
inline constexpr std::string_view kSourceSilenceExpired = "source_silence_expired";
inline constexpr std::string_view kReminder = "reminder";
inline constexpr std::string_view kEscalated = "escalated";
inline constexpr std::string_view kPolicyEscalated = "policy_escalated";
inline constexpr std::string_view kSnoozeExpired = "snooze_expired";
inline constexpr std::string_view kAckTimeout = "ack_timeout";
inline constexpr std::string_view kAckPolicyUpdated = "ack_policy_updated";
inline constexpr std::string_view kReminderPolicyUpdated = "reminder_policy_updated";
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kDispatched = "dispatched";
inline constexpr std::string_view kPhoneSent = "phone_sent";
inline constexpr std::string_view kPhoneFailed = "phone_failed";
}  // namespace timeline_kind

// The columns of one `timeline` row that the server sets; `id`,
// `created_at` and `site` come from the database's defaults.
struct TimelineEntry {
  std::string workspaceId;
  std::string alertId;
  std::string kind;
  std::string actor;
  std::optional<std::string> deviceId;  // null when the entry concerns no device
  // The alert's revision the entry belongs to; null for an entry about the
  // alert as a whole rather than one revision (a text or call to a phone).
  std::optional<std::int64_t> revision;
  std::string detail;

  bool operator==(const TimelineEntry&) const = default;
};

// The entry for `alert` at its current revision; an empty device id is
// stored as null.
TimelineEntry timelineEntry(std::string_view workspaceId, std::string_view kind, const Alert& alert,
                            std::string_view actor, std::string_view deviceId,
                            std::string_view detail);

}  // namespace ravenly
