#pragma once
// Quiet hours: a daily period, in the rule's time zone, during which a rule
// holds back its non-critical notifications until the period ends.
#include <chrono>
#include <optional>
#include <string_view>

#include "app/routing/rule.h"
#include "core/time.h"

namespace ravenly {

// A time of day written as an hour 0-23 in one or two digits, a colon and
// two-digit minutes ("7:30", "07:30", "23:59"); nothing for any other text.
std::optional<std::chrono::minutes> parseTimeOfDay(std::string_view text);

// Whether `name` is a time-zone name of the system's IANA database; the
// empty name stands for UTC and is known.
bool isKnownTimeZone(std::string_view name);

// The moment a notification caused by `rule` may be delivered: the end of
// the rule's quiet hours when `now` falls inside them, otherwise `now`.
// A period whose end is not after its start runs across midnight. Start and
// end are wall-clock times in the rule's zone on calendar days of that zone,
// so a daylight-saving change keeps them; a wall-clock time skipped by the
// change stands for the moment of the change, and one that occurs twice for
// its first occurrence. Rules without complete, readable quiet hours or with
// an unknown zone are never quiet.
Time quietUntil(Time now, const Rule& rule);

// When a recipient of `rule` may be notified about an alert of `severity`:
// at once for a critical alert (critical alerts ignore quiet hours),
// otherwise quietUntil.
Time notifyAt(Time now, const Rule& rule, std::string_view severity);

}  // namespace ravenly
