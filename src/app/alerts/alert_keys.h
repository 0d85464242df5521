#pragma once
// The keys of the stored alert document (the JSON names of Alert's members)
// that statements outside this module read. Such a statement passes the key
// it reads as a parameter taken from here, never spelled in its text, so
// that a renamed member fails the test that checks these against the
// document (alert_keys_test) instead of silently reading nothing.
#include <string_view>

namespace ravenly::alert_key {

inline constexpr std::string_view kTitle = "title";
inline constexpr std::string_view kService = "service";
inline constexpr std::string_view kDescription = "description";
inline constexpr std::string_view kLabels = "labels";
inline constexpr std::string_view kCount = "count";
inline constexpr std::string_view kStartsAt = "starts_at";
inline constexpr std::string_view kResolvedAt = "resolved_at";
inline constexpr std::string_view kAckedAt = "acked_at";
inline constexpr std::string_view kAckedBy = "acked_by";
inline constexpr std::string_view kFirstAckedAt = "first_acked_at";
inline constexpr std::string_view kAssigneeId = "assignee_id";
inline constexpr std::string_view kAckPolicySeconds = "ack_policy_seconds";

// Every key above.
inline constexpr std::string_view kAll[] = {
    kTitle,      kService, kDescription, kLabels,       kCount,      kStartsAt,
    kResolvedAt, kAckedAt, kAckedBy,     kFirstAckedAt, kAssigneeId, kAckPolicySeconds,
};

}  // namespace ravenly::alert_key
