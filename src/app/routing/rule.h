#pragma once
// The routing rule document: which alerts it matches, whom it pages and how
// persistently, its defaults and its validation.
#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace ravenly {

// Values of Rule::reminder_mode.
namespace reminder_mode {
inline constexpr std::string_view kSeverity = "severity";  // remind about critical alerts only
inline constexpr std::string_view kRepeat = "repeat";      // remind about every matched alert
inline constexpr std::string_view kOff = "off";
}  // namespace reminder_mode

// Conditions that must all hold for a rule to match; empty texts match any
// value.
struct RuleMatch {
  std::string source_id;
  std::string severity;
  std::string service;
  std::string environment;
  std::map<std::string, std::string> labels;  // label name -> required value

  json::object extra;  // keys unknown to this version, kept for the round trip
  bool operator==(const RuleMatch&) const = default;
};
BOOST_DESCRIBE_STRUCT(RuleMatch, (), (source_id, severity, service, environment, labels))

// A routing rule, keys in the order written.
struct Rule {
  std::string policy_id;  // escalation policy to attach to matching alerts; empty for none
  std::string id;
  std::string name;
  bool enabled = false;  // a disabled rule never matches
  RuleMatch match;
  std::vector<std::string> recipient_ids;
  std::vector<std::string> backup_ids;  // paged when nobody acknowledges in time
  std::int64_t ack_timeout_seconds = 0;
  std::string quiet_start;  // "H:MM" or "HH:MM"; both empty for no quiet hours
  std::string quiet_end;
  std::string timezone;  // IANA name for the quiet hours; empty is UTC
  bool remind = false;   // older form; only fills an empty reminder_mode
  std::string reminder_mode;
  std::int64_t reminder_interval_seconds = 0;
  std::string notification_severity;    // "" (the alert's own) or "critical"
  std::int64_t ack_repage_seconds = 0;  // 0: an acknowledgement holds for good

  json::object extra;  // keys unknown to this version, kept for the round trip
  bool operator==(const Rule&) const = default;
};
BOOST_DESCRIBE_STRUCT(Rule, (),
                      (policy_id, id, name, enabled, match, recipient_ids, backup_ids,
                       ack_timeout_seconds, quiet_start, quiet_end, timezone, remind, reminder_mode,
                       reminder_interval_seconds, notification_severity, ack_repage_seconds))

inline constexpr std::int64_t kDefaultReminderIntervalSeconds = 180;

// The document as stored and answered: the known keys in order, then the
// kept unknown keys (of the rule and of its `match`). Rules written by
// another version of the server (a peer site, a later release) or sent with
// keys this version does not know lose nothing when read and written again.
json::value encodeRule(const Rule& rule);

// Reads a stored or submitted document: keys without regard to ASCII letter
// case, missing keys and nulls keep the defaults, unknown keys are kept.
// Nothing when it is not an object or a known key holds a value of the
// wrong type.
std::optional<Rule> decodeRule(const json::value& document);

// Fills what a stored or submitted rule may leave out: an empty reminder
// mode from `remind`, a zero reminder interval. Applied whenever a rule is
// read, saved or previewed, before validation. Absent labels, recipients and
// backups are already empty.
void applyRuleDefaults(Rule& rule);

// The checks that need the workspace's data, answered by the caller (each
// is given one id and tells whether it may be used). Every one must be set.
struct RuleReferences {
  // A user of the workspace who is not disabled and not a viewer.
  std::function<bool(const std::string& userId)> pageableUser;
  // An operations record of kind `policies` in the workspace.
  std::function<bool(const std::string& policyId)> policyExists;
  // A source of the workspace that is not revoked.
  std::function<bool(const std::string& sourceId)> sourceAvailable;
};

// Validates a rule (defaults already applied), stopping at the first failure
// with ApiError(400, message). The references are consulted only after every
// check of the document itself has passed: recipients, then backups, then
// the policy, then the source.
void validateRule(const Rule& rule, const RuleReferences& references);

// The reminder period, in seconds, that a matched rule asks for an alert of
// `severity`: its interval in mode "repeat", or in mode "severity" for a
// critical alert; 0 (no reminders) otherwise.
std::int64_t reminderPeriod(const Rule& rule, std::string_view severity);

}  // namespace ravenly
