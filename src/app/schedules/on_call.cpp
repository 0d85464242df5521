#include "app/schedules/on_call.h"

#include <date/tz.h>

#include <algorithm>
#include <stdexcept>

namespace ravenly {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;
using LocalTime = date::local_time<microseconds>;

// The zone a schedule is evaluated in; null when the name is unknown.
const date::time_zone* scheduleZone(std::string_view name) {
  try {
    return date::locate_zone(name.empty() ? std::string("UTC") : std::string(name));
  } catch (const std::runtime_error&) {
    return nullptr;  // an unknown name is an answer here, not a failure
  }
}

// Time of day of a local instant to the second; the hand-over happens on the
// second, whatever fraction the schedule's start carries.
seconds secondOfDay(LocalTime t) {
  return std::chrono::floor<seconds>(t - std::chrono::floor<date::days>(t));
}

// The instant of the hand-over on a local date. A wall time skipped by a
// daylight-saving change maps to the instant of the change; a wall time that
// occurs twice maps to its first occurrence, so that once handed over, the
// duty is not handed back while the clocks repeat an hour.
Time handOverOn(const date::time_zone& zone, date::local_days day, seconds timeOfDay) {
  return std::chrono::time_point_cast<microseconds>(
      zone.to_sys(day + timeOfDay, date::choose::earliest));
}

const RotationOverride* overrideAt(Time t, const OnCallSchedule& schedule) {
  for (const auto& o : schedule.overrides) {
    if (o.start <= t && t < o.end) return &o;
  }
  return nullptr;
}

std::string rotationAt(Time t, const OnCallSchedule& schedule, const date::time_zone* zone) {
  if (schedule.user_ids.empty() || schedule.rotation_days <= 0 || t < schedule.start) return {};
  if (!zone) return {};
  LocalTime local = zone->to_local(t);
  LocalTime start = zone->to_local(schedule.start);
  auto day = std::chrono::floor<date::days>(local);
  auto startDay = std::chrono::floor<date::days>(start);
  if (!schedule.weekdays.empty()) {
    int weekday = static_cast<int>(date::weekday{day}.c_encoding());
    if (std::find(schedule.weekdays.begin(), schedule.weekdays.end(), weekday) ==
        schedule.weekdays.end()) {
      return {};
    }
  }
  // Calendar days between the two local dates, so that a 23- or 25-hour day
  // still counts as one.
  long long index = (day - startDay).count();
  if (t < handOverOn(*zone, day, secondOfDay(start))) --index;
  if (index < 0) return {};
  auto slot = (index / schedule.rotation_days) % static_cast<long long>(schedule.user_ids.size());
  return schedule.user_ids[static_cast<std::size_t>(slot)];
}

std::string onCallIn(Time t, const OnCallSchedule& schedule, const date::time_zone* zone) {
  if (const RotationOverride* o = overrideAt(t, schedule)) return o->user_id;
  return rotationAt(t, schedule, zone);
}

}  // namespace

bool knownTimeZone(std::string_view name) { return scheduleZone(name) != nullptr; }

std::string onCallAt(Time t, const OnCallSchedule& schedule) {
  return onCallIn(t, schedule, scheduleZone(schedule.timezone));
}

std::vector<CoverageSegment> scheduleCoverage(Time from, Time to, const OnCallSchedule& schedule) {
  std::vector<CoverageSegment> segments;
  if (to <= from) return segments;
  const date::time_zone* zone = scheduleZone(schedule.timezone);
  // With an unknown zone only overrides page anyone; a UTC day grid is as
  // good as any for them.
  const date::time_zone& grid = zone ? *zone : *scheduleZone("UTC");

  // Every instant at which the answer of onCallAt can change: the span's
  // ends, the rotation start, each local midnight and hand-over in the span
  // (weekdays and rotation turns), each change of the zone's offset (a local
  // date may repeat) and each override edge.
  std::vector<Time> boundaries{from, to, schedule.start};
  auto wholeDays = std::chrono::floor<date::days>(to - from).count();
  auto firstDay = std::chrono::floor<date::days>(grid.to_local(from));
  seconds handOver = secondOfDay(grid.to_local(schedule.start));
  for (long long i = 0; i <= wholeDays + 2; ++i) {
    date::local_days day = firstDay + date::days{i};
    boundaries.push_back(handOverOn(grid, day, seconds{0}));
    boundaries.push_back(handOverOn(grid, day, handOver));
  }
  for (auto info = grid.get_info(std::chrono::floor<seconds>(from)); info.end <= to;
       info = grid.get_info(info.end)) {
    boundaries.push_back(info.end);
  }
  for (const auto& o : schedule.overrides) {
    boundaries.push_back(o.start);
    boundaries.push_back(o.end);
  }
  std::sort(boundaries.begin(), boundaries.end());
  // A repeated instant would otherwise close an empty segment at `to`.
  boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());

  std::string current = onCallIn(from, schedule, zone);
  Time segmentStart = from;
  for (Time b : boundaries) {
    if (b <= from || b > to) continue;
    std::string user = onCallIn(b, schedule, zone);
    if (user != current || b == to) {
      bool gap = current.empty();
      segments.push_back({segmentStart, b, std::move(current), gap});
      current = std::move(user);
      segmentStart = b;
    }
  }
  return segments;
}

}  // namespace ravenly
