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
  std::string eventId;      // sender's id of this occurrence, for idempotency; may be empty
  std::string fingerprint;  // identity of the problem; derived when empty
  std::string status;
  std::string severity;
  std::string service;
  std::string environment;
  std::string title;
  std::string description;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> links;
  std::optional<Time> startsAt;
  std::optional<Time> endsAt;
  std::string groupKey;  // omitted from JSON when empty

  // Offsets east of UTC, in seconds, with which the sender wrote the times.
  // They do not change the instants; they only let the times be written back
  // as received (idempotency keys are derived from that text).
  int startsAtOffset = 0;
  int endsAtOffset = 0;

  // False for an event that may only close an alert that is open (a Sentry
  // issue archived or ignored): with none open it opens nothing.
  bool opensAlert = true;
  // True when the sender does not know the severity (a Sentry metric
  // alert's resolution): the alert keeps the one it has.
  bool keepsSeverity = false;

  bool operator==(const Event&) const = default;
};

// An event or body that cannot be accepted. what() is the English message
// shown to the sender, who should be answered 400.
struct EventError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kMsgNoAlerts = "Expected at least one alert";

// What a sender says beside the body.
struct IntakeHints {
  // Sentry's Sentry-Hook-Resource header ("issue", "metric_alert", …);
  // empty when absent, and the body's shape decides.
  std::string_view sentryResource;
};

// Reads a request body in the format of a source kind ("generic",
// "alertmanager", "grafana", "sentry", "zabbix") into its events, in order.
// Throws EventError for an unknown kind, malformed JSON, a value of the wrong
// JSON type or a format's missing required field, never returning a partial
// list. A body may carry no event at all (a Sentry installation webhook, a
// paused legacy Grafana rule); an Alertmanager or Grafana notification with
// an empty `alerts` list is refused (kMsgNoAlerts). The number of events is
// bounded only by the size of the body.
std::vector<Event> parseEvents(std::string_view kind, std::string_view body,
                               const IntakeHints& hints = {});
std::vector<Event> parseEvents(std::string_view kind, const char* body,
                               const IntakeHints& hints = {});
// The same for a body already read as JSON.
std::vector<Event> parseEvents(std::string_view kind, const boost::json::value& body,
                               const IntakeHints& hints = {});

// How strictly normalisation holds an event to its rules. A caller of the
// generic format writes its own events and can fix a refused call, so every
// refusal stands. A tool that sends a group of alerts in one message treats
// a 400 as final, and one unfixable element would lose the whole group's
// pages: there, what can be repaired is repaired. Sentry's levels are its
// own words for severities.
struct Leniency {
  bool severity = false;  // an unknown severity is mapped rather than refused
  bool repairs = false;   // future starts, excess labels and links, ends before starts
};

// The leniency of the events of a source kind.
Leniency leniencyOf(std::string_view kind);

class NormalizedEvent;

// Checks, scrubs and completes `event` in place at `now`, the instant the
// event was received (it bounds how far in the future starts_at may lie),
// and returns it as a NormalizedEvent; throws EventError with the first
// failure. Idempotent: a normalised event passes again unchanged (at any
// leniency).
NormalizedEvent normalize(Event& event, Time now, Leniency leniency = {});

// An event that has been through normalize: what acceptance takes, so that
// an event is normalised once, at the instant it was received. Only
// normalize makes one.
class NormalizedEvent : public Event {
 private:
  explicit NormalizedEvent(const Event& event) : Event(event) {}
  friend NormalizedEvent normalize(Event& event, Time now, Leniency leniency);
};

// The event in its JSON shape: keys in field order, starts_at and ends_at
// (written with the sender's offsets) omitted when absent, group_key omitted
// when empty.
boost::json::value toJSON(const Event& event);

// JSON text of starts_at as received: the quoted RFC 3339 time with the
// sender's offset and fractional seconds only as needed, or null.
std::string startsAtJSON(const Event& event);

}  // namespace ravenly
