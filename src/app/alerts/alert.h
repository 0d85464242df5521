#pragma once
// The alert document: one JSON object per incident, stored whole in the
// `data` column of `alerts`, with the records nested in it.
//
// Keys are written in the order of the members below. Members of type
// std::optional<Time> are written as null when empty unless the record's
// omitField says otherwise; maps and arrays are always written ({} and []).
//
// Lossless round trip: documents written by a newer version of the server
// (another site of a peering cluster, or a later release) may carry keys
// this version does not know. decodeAlert keeps every such key, at every
// level of the document, in the record's `extra` object, and encodeAlert
// writes them back after the known keys, so loading and saving an alert
// never drops data. json::encode alone writes the known keys only; use
// encodeAlert wherever a document is stored or handed on.
#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/time.h"

namespace ravenly {

// Where an alert stands. The moves between states are the named
// transitions of alert_lifecycle.h.
enum class AlertState {
  Firing,        // pages until somebody answers
  Acknowledged,  // somebody took it on; re-paged when the acknowledgement runs out
  Snoozed,       // paused by a person or by a silence at its source, until a time
  Resolved,      // over; only its source (or a merge) closes it
};

// The stored text of a state ("firing", "acknowledged", "snoozed",
// "resolved"): in the document, in the `alerts.state` column (which accepts
// exactly these) and in every answer.
std::string_view wireName(AlertState state);
// False for a text that names no state.
bool fromWireName(std::string_view text, AlertState& state);
// A state equals its stored text.
inline bool operator==(AlertState state, std::string_view text) { return wireName(state) == text; }
std::ostream& operator<<(std::ostream& out, AlertState state);

// Values of Alert::resolution_origin.
namespace resolution_origin {
// A resolving event from the source closed the alert.
inline constexpr std::string_view kSource = "source";
// A source-silence check found the problem gone at the source.
inline constexpr std::string_view kSourceSync = "source_sync";
// Closed by a person in an earlier version; a firing repeat may reopen it.
inline constexpr std::string_view kOperator = "operator";
}  // namespace resolution_origin

// Values of SourceSilence::state.
namespace silence_state {
inline constexpr std::string_view kActive = "active";
inline constexpr std::string_view kCancelPending = "cancel_pending";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kExpired = "expired";
}  // namespace silence_state

// One step of an escalation policy: who is paged and how long the step waits
// for an acknowledgement before the policy moves on.
struct EscalationStep {
  std::int64_t delay_seconds = 0;
  std::vector<std::string> user_ids;
  std::vector<std::string> schedule_ids;

  json::object extra;  // keys unknown to this version, kept for the round trip
  bool operator==(const EscalationStep&) const = default;
};
BOOST_DESCRIBE_STRUCT(EscalationStep, (), (delay_seconds, user_ids, schedule_ids))

// An escalation policy; an alert carries a copy taken when it was attached,
// so later edits of the policy record do not change running escalations.
struct EscalationPolicy {
  std::string name;
  std::vector<EscalationStep> steps;
  std::int64_t repeats = 0;  // extra passes over all steps after the first

  json::object extra;
  bool operator==(const EscalationPolicy&) const = default;
};
BOOST_DESCRIBE_STRUCT(EscalationPolicy, (), (name, steps, repeats))

// An escalation policy attached to an alert and its progress.
struct ActivePolicy {
  std::string key;  // the rule id, or "service:" followed by the service name
  EscalationPolicy policy;
  std::int64_t step = 0;   // index of the current step
  std::int64_t round = 0;  // completed repetitions
  Time not_before{};       // nobody is paged by this policy before this instant
  Time next_at{};          // when the current step ends
  bool done = false;
  std::vector<std::string> recipients;  // people of the current step at the last routing

  json::object extra;
  bool operator==(const ActivePolicy&) const = default;
};
BOOST_DESCRIBE_STRUCT(ActivePolicy, (),
                      (key, policy, step, round, not_before, next_at, done, recipients))

// An Alertmanager API v2 matcher, as sent when a silence was created.
struct AlertmanagerMatcher {
  std::string name;
  std::string value;
  bool isRegex = false;
  bool isEqual = false;

  json::object extra;
  bool operator==(const AlertmanagerMatcher&) const = default;
};
BOOST_DESCRIBE_STRUCT(AlertmanagerMatcher, (), (name, value, isRegex, isEqual))

// A silence created at the source's Alertmanager on behalf of a responder.
struct SourceSilence {
  std::string provider;  // always "alertmanager"
  std::string remote_id;
  std::string client_id;  // idempotency key of the creating request
  std::string state;      // a silence_state value
  std::vector<AlertmanagerMatcher> matchers;
  Time starts_at{};
  Time ends_at{};
  std::string created_by_id;
  std::string created_by_name;
  std::string comment;  // as cleaned, without the suffix sent to the Alertmanager
  std::optional<Time> last_checked_at;
  std::optional<Time> check_after;
  std::string last_error;

  json::object extra;
  bool operator==(const SourceSilence&) const = default;

  bool omitField(std::string_view field) const {
    return (field == "client_id" && client_id.empty()) ||
           (field == "last_checked_at" && !last_checked_at) ||
           (field == "check_after" && !check_after) ||
           (field == "last_error" && last_error.empty());
  }
};
BOOST_DESCRIBE_STRUCT(SourceSilence, (),
                      (provider, remote_id, client_id, state, matchers, starts_at, ends_at,
                       created_by_id, created_by_name, comment, last_checked_at, check_after,
                       last_error))

// The incident document. The `alerts` row mirrors `state`, `severity` and
// `revision` in columns of the same names (see alertRow in alert_store.h).
struct Alert {
  // Escalation and timer settings, maintained by routing and the timers.
  std::vector<ActivePolicy> policies;
  bool policy_initialized = false;  // routed at least once: no policy is attached after that
  std::optional<Time> policy_next_at;
  bool coverage_gap = false;
  bool reminder_configured = false;  // false asks the timers to recompute reminders
  std::int64_t reminder_interval_seconds = 0;
  std::optional<Time> next_reminder_at;
  std::int64_t reminder_count = 0;
  std::string notification_severity;
  std::int64_t ack_policy_seconds = 0;
  bool ack_repage_configured = false;  // false asks the timers to recompute re-paging
  std::int64_t ack_repage_seconds = 0;
  std::optional<Time> ack_deadline;
  std::int64_t ack_repage_count = 0;

  // The problem, from its source and latest event.
  std::string id;
  std::string source_id;
  std::string source_name;
  std::string fingerprint;
  AlertState state = AlertState::Firing;
  std::string severity;
  std::string service;
  std::string environment;
  std::string title;
  std::string description;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> links;
  std::string group_key;
  std::int64_t count = 0;
  std::int64_t revision = 0;  // callers add exactly one before every save
  Time created_at{};
  Time starts_at{};
  Time last_seen{};
  std::optional<Time> resolved_at;
  std::string resolution_origin;

  // Responders.
  std::optional<Time> acked_at;
  std::string acked_by;
  std::string acked_name;
  std::optional<Time> first_acked_at;  // never cleared once set
  std::string first_acked_by;
  std::string first_acked_name;
  std::string assignee_id;
  std::optional<Time> snooze_until;
  std::optional<Time> escalate_at;
  bool escalated = false;
  std::vector<std::string> recipients;  // sorted ascending
  std::vector<std::string> backup_ids;  // sorted ascending
  std::string merged_into;
  std::optional<SourceSilence> source_silence;

  json::object extra;
  bool operator==(const Alert&) const = default;

  bool omitField(std::string_view field) const {
    return (field == "policies" && policies.empty()) ||
           (field == "group_key" && group_key.empty()) ||
           (field == "resolution_origin" && resolution_origin.empty()) ||
           (field == "first_acked_at" && !first_acked_at) ||
           (field == "first_acked_by" && first_acked_by.empty()) ||
           (field == "first_acked_name" && first_acked_name.empty()) ||
           (field == "merged_into" && merged_into.empty()) ||
           (field == "source_silence" && !source_silence);
  }
};
BOOST_DESCRIBE_STRUCT(Alert, (),
                      (policies, policy_initialized, policy_next_at, coverage_gap,
                       reminder_configured, reminder_interval_seconds, next_reminder_at,
                       reminder_count, notification_severity, ack_policy_seconds,
                       ack_repage_configured, ack_repage_seconds, ack_deadline, ack_repage_count,
                       id, source_id, source_name, fingerprint, state, severity, service,
                       environment, title, description, labels, links, group_key, count, revision,
                       created_at, starts_at, last_seen, resolved_at, resolution_origin, acked_at,
                       acked_by, acked_name, first_acked_at, first_acked_by, first_acked_name,
                       assignee_id, snooze_until, escalate_at, escalated, recipients, backup_ids,
                       merged_into, source_silence))

// The document as stored: the known keys in order, then the kept unknown
// keys of every record.
json::value encodeAlert(const Alert& alert);

// Reads a stored document. Keys are matched without regard to ASCII letter
// case, missing keys and nulls keep the defaults, unknown keys are kept.
// Throws std::runtime_error when the document is not an object or a known
// key holds a value of the wrong type (a corrupt row, never a user error).
Alert decodeAlert(const json::value& document);

// True while the alert is firing, acknowledged or snoozed.
bool isOpen(const Alert& alert);

}  // namespace ravenly
