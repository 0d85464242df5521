#pragma once
// The on-call schedule document: a rotation of people handing over every
// day at the local time of its start, limited to some weekdays, with
// temporary replacements on top.
#include <boost/describe.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "core/time.h"

namespace ravenly {

// The instant that stands for "not set": the first instant of year 1, which is
// what clients send for an empty time (and what an absent time decodes to).
inline constexpr Time kUnsetTime{
    std::chrono::sys_days{std::chrono::year{1} / std::chrono::January / 1}};

// Somebody else on call for a while; covers start <= t < end.
struct RotationOverride {
  std::string id;  // "ovr_" and 36 hexadecimal digits
  std::string user_id;
  Time start = kUnsetTime;
  Time end = kUnsetTime;
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(RotationOverride, (), (id, user_id, start, end, reason))

struct OnCallSchedule {
  std::string name;
  // IANA zone in which days, weekdays and the hand-over time are counted;
  // empty is UTC.
  std::string timezone;
  // Beginning of the rotation; its local time of day is the daily hand-over.
  Time start = kUnsetTime;
  int rotation_days = 0;  // days each person stays on call
  std::vector<std::string> user_ids;
  std::vector<int> weekdays;                // 0 = Sunday ... 6 = Saturday; empty is every day
  std::vector<RotationOverride> overrides;  // sorted by start, not overlapping
  std::string team_id;                      // informative only
};
BOOST_DESCRIBE_STRUCT(OnCallSchedule, (),
                      (name, timezone, start, rotation_days, user_ids, weekdays, overrides,
                       team_id))

}  // namespace ravenly
