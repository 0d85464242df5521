#pragma once
// Monitoring events: the intake formats of the supported senders, read into
// one uniform Event, and the normalisation that checks, scrubs and completes
// an event before acceptance folds it into an alert.
#include <boost/json.hpp>
#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"

namespace ravenly {

// A monitoring event; also the JSON shape of the generic intake format.
// After normalize: status is "firing" or "resolved", severity is "critical",
// "warning" or "info", texts are cleaned and bounded, labels carry no
// credential-like keys, links are https only, and fingerprint is never empty.
struct Event {
  std::string event_id;     // sender's id of this occurrence, for idempotency; may be empty
  std::string fingerprint;  // identity of the problem; derived when empty
  std::string status;
  std::string severity;
  std::string service;
  std::string environment;
  std::string title;
  std::string description;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> links;
  std::optional<Time> starts_at;
  std::optional<Time> ends_at;
  std::string group_key;  // omitted from JSON when empty

  // Offsets east of UTC, in seconds, with which the sender wrote the times.
  // They do not change the instants; they only let the times be written back
  // as received (idempotency keys are derived from that text).
  int starts_at_offset = 0;
  int ends_at_offset = 0;

  bool operator==(const Event&) const = default;
};

// An event or body that cannot be accepted. what() is the English message
// shown to the sender, who should be answered 400.
struct EventError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The most events one intake body may carry.
inline constexpr std::size_t kMaxEventsPerBody = 100;

// Reads a request body in the format of a source kind ("generic",
// "alertmanager", "grafana", "sentry", "zabbix") into its events, in order.
// Throws EventError for an unknown kind, malformed JSON, a value of the wrong
// JSON type or a format's missing required field, never returning a partial
// list. The whole body is always checked, but a batch of more than
// `maxEvents` events yields only its first maxEvents + 1, enough for the
// caller to refuse it, so that a body of many tiny alerts cannot make memory
// balloon.
std::vector<Event> parseEvents(std::string_view kind, std::string_view body,
                               std::size_t maxEvents = kMaxEventsPerBody);
std::vector<Event> parseEvents(std::string_view kind, const char* body,
                               std::size_t maxEvents = kMaxEventsPerBody);
// The same for a body already read as JSON.
std::vector<Event> parseEvents(std::string_view kind, const boost::json::value& body,
                               std::size_t maxEvents = kMaxEventsPerBody);

// Checks, scrubs and completes an event in place; throws EventError with the
// first failure. Idempotent: a normalised event passes again unchanged.
// `now` bounds how far in the future starts_at may lie.
void normalize(Event& event, Time now = ravenly::now());

// The event in its JSON shape: keys in field order, starts_at and ends_at
// (written with the sender's offsets) omitted when absent, group_key omitted
// when empty.
boost::json::value toJSON(const Event& event);

// JSON text of starts_at as received: the quoted RFC 3339 time with the
// sender's offset and fractional seconds only as needed, or null.
std::string startsAtJSON(const Event& event);

}  // namespace ravenly
