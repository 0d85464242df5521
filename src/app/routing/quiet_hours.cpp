#include "app/routing/quiet_hours.h"

#include <date/tz.h>

#include <stdexcept>
#include <string>

namespace ravenly {
namespace {

using LocalTime = date::local_time<std::chrono::microseconds>;

// The zone named `name`, or nothing when the database does not know it.
const date::time_zone* findZone(std::string_view name) {
  try {
    return date::locate_zone(std::string(name));
  } catch (const std::runtime_error&) {
    return nullptr;  // unknown name, or no zone database at all
  }
}

// A null zone stands for UTC, which needs no database.
LocalTime toLocal(const date::time_zone* zone, Time t) {
  if (!zone) return LocalTime{t.time_since_epoch()};
  return zone->to_local(t);
}

// The first instant at which the zone's clocks show `local`: a skipped
// wall-clock time maps to the moment of the change, a repeated one to its
// first occurrence.
Time toInstant(const date::time_zone* zone, LocalTime local) {
  if (!zone) return Time{local.time_since_epoch()};
  return std::chrono::time_point_cast<std::chrono::microseconds>(
      zone->to_sys(local, date::choose::earliest));
}

}  // namespace

std::optional<std::chrono::minutes> parseTimeOfDay(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon < 1 || colon > 2 || text.size() != colon + 3) {
    return std::nullopt;
  }
  int hour = 0;
  int minute = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == colon) continue;
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    int& part = i < colon ? hour : minute;
    part = part * 10 + (c - '0');
  }
  if (hour > 23 || minute > 59) return std::nullopt;
  return std::chrono::hours(hour) + std::chrono::minutes(minute);
}

bool isKnownTimeZone(std::string_view name) { return name.empty() || findZone(name) != nullptr; }

Time quietUntil(Time now, const Rule& rule) {
  if (rule.quiet_start.empty() || rule.quiet_end.empty()) return now;
  const date::time_zone* zone = nullptr;
  if (!rule.timezone.empty()) {
    zone = findZone(rule.timezone);
    if (!zone) return now;
  }
  auto startOfDay = parseTimeOfDay(rule.quiet_start);
  auto endOfDay = parseTimeOfDay(rule.quiet_end);
  if (!startOfDay || !endOfDay) return now;

  auto today = date::floor<date::days>(toLocal(zone, now));
  Time start = toInstant(zone, today + *startOfDay);
  Time end = toInstant(zone, today + *endOfDay);
  // Compared as wall-clock times rather than instants: on the night the
  // clocks skip an hour, a period inside the skipped hour collapses to one
  // instant and must stay empty, not become a whole day.
  if (*endOfDay <= *startOfDay) {
    if (now < end) {
      start = toInstant(zone, today - date::days{1} + *startOfDay);
    } else {
      end = toInstant(zone, today + date::days{1} + *endOfDay);
    }
  }
  if (start <= now && now < end) return end;
  return now;
}

Time notifyAt(Time now, const Rule& rule, std::string_view severity) {
  if (severity == "critical") return now;
  return quietUntil(now, rule);
}

}  // namespace ravenly
