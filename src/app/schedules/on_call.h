#pragma once
// Who is on call at an instant, and the coverage of a schedule over a span.
// Pure functions: the instant is always passed in.
#include <boost/describe.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/schedules/schedule.h"
#include "core/time.h"

namespace ravenly {

// One stretch of coverage; `gap` is true when nobody is on call.
struct CoverageSegment {
  Time start;
  Time end;
  std::string user_id;
  bool gap = false;
};
BOOST_DESCRIBE_STRUCT(CoverageSegment, (), (start, end, user_id, gap))

// Whether `name` is a time zone schedules can be evaluated in (empty is UTC).
bool knownTimeZone(std::string_view name);

// The user on call at `t`, or empty when nobody is. Overrides come first and
// apply even before the rotation starts, on excluded weekdays and in a zone
// that is unknown; the rotation itself needs a known zone.
std::string onCallAt(Time t, const OnCallSchedule& schedule);

// Consecutive segments from `from` to `to`, a new one wherever the on-call
// user changes. Empty when `to` is not after `from`.
std::vector<CoverageSegment> scheduleCoverage(Time from, Time to, const OnCallSchedule& schedule);

}  // namespace ravenly
