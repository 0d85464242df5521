// Who is on call: rotations across daylight-saving changes and in zones
// without them, weekday filters, overrides at their edges, instants before
// the start, and coverage that agrees with onCallAt everywhere.
#include "app/schedules/on_call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/schedules/schedule.h"
#include "core/time.h"

namespace ravenly {
namespace {

using std::chrono::minutes;

Time at(const char* text) { return parseTime(text).value(); }

OnCallSchedule rotation(const char* zone, const char* start, int days,
                        std::vector<int> weekdays = {},
                        std::vector<RotationOverride> overrides = {}) {
  OnCallSchedule s;
  s.name = "primary";
  s.timezone = zone;
  s.start = at(start);
  s.rotation_days = days;
  s.user_ids = {"usr_a", "usr_b", "usr_c"};
  s.weekdays = std::move(weekdays);
  s.overrides = std::move(overrides);
  return s;
}

RotationOverride cover(const char* user, const char* start, const char* end) {
  return {.id = "ovr_1", .user_id = user, .start = at(start), .end = at(end), .reason = ""};
}

// Berlin: 2025-03-30 the clocks go from 02:00 CET to 03:00 CEST (01:00Z);
// 2025-10-26 from 03:00 CEST back to 02:00 CET (01:00Z). A 09:00 hand-over is
// 08:00Z in winter and 07:00Z in summer.
const OnCallSchedule kBerlinSpring = rotation("Europe/Berlin", "2025-03-24T08:00:00Z", 1);
const OnCallSchedule kBerlinSpringTwoDays = rotation("Europe/Berlin", "2025-03-24T08:00:00Z", 2);
const OnCallSchedule kBerlinAutumn = rotation("Europe/Berlin", "2025-10-20T07:00:00Z", 1);
const OnCallSchedule kBerlinWorkdays =
    rotation("Europe/Berlin", "2025-03-24T08:00:00Z", 1, {1, 2, 3, 4, 5});
// Hand-over at 02:30, a wall time that does not exist on 2025-03-30 and
// occurs twice on 2025-10-26.
const OnCallSchedule kBerlinSkippedHour = rotation("Europe/Berlin", "2025-03-24T01:30:00Z", 1);
const OnCallSchedule kBerlinRepeatedHour = rotation("Europe/Berlin", "2025-10-20T00:30:00Z", 1);
// Tokyo has no daylight-saving time: 09:00 JST is always 00:00Z.
const OnCallSchedule kTokyo = rotation("Asia/Tokyo", "2025-03-24T00:00:00Z", 1);
const OnCallSchedule kTokyoTwoDays = rotation("Asia/Tokyo", "2025-03-24T00:00:00Z", 2);
const OnCallSchedule kUTC = rotation("", "2025-10-20T09:00:00Z", 1);
const OnCallSchedule kWithOverrides =
    rotation("Europe/Berlin", "2025-03-24T08:00:00Z", 1, {1, 2, 3, 4, 5},
             {cover("usr_z", "2025-03-20T10:00:00Z", "2025-03-20T12:00:00Z"),  // before the start
              cover("usr_z", "2025-03-26T11:00:00Z", "2025-03-26T17:00:00Z"),  // 12:00 to 18:00 CET
              cover("usr_y", "2025-03-29T10:00:00Z", "2025-03-29T11:00:00Z")});  // on a Saturday
const OnCallSchedule kUnknownZone =
    rotation("Mars/Olympus_Mons", "2025-03-24T08:00:00Z", 1, {},
             {cover("usr_z", "2025-03-26T11:00:00Z", "2025-03-26T17:00:00Z")});

struct OnCallCase {
  const char* name;
  const OnCallSchedule* schedule;
  const char* instant;
  const char* expected;  // empty: nobody
};

class OnCallAt : public testing::TestWithParam<OnCallCase> {};

TEST_P(OnCallAt, GivesTheExpectedUser) {
  const auto& c = GetParam();
  EXPECT_EQ(onCallAt(at(c.instant), *c.schedule), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OnCallAt,
    testing::Values(
        // Rotation of three, one day each, start Monday 09:00 CET.
        OnCallCase{"BeforeStart", &kBerlinSpring, "2025-03-24T07:59:59.999999Z", ""},
        OnCallCase{"AtStart", &kBerlinSpring, "2025-03-24T08:00:00Z", "usr_a"},
        OnCallCase{"LastSecondOfFirstDay", &kBerlinSpring, "2025-03-25T07:59:59Z", "usr_a"},
        OnCallCase{"SecondDay", &kBerlinSpring, "2025-03-25T08:00:00Z", "usr_b"},
        OnCallCase{"ThirdDay", &kBerlinSpring, "2025-03-26T08:00:00Z", "usr_c"},
        OnCallCase{"FourthDayWrapsAround", &kBerlinSpring, "2025-03-27T08:00:00Z", "usr_a"},
        OnCallCase{"LongBeforeStart", &kBerlinSpring, "2024-01-01T00:00:00Z", ""},
        // The 23-hour day: the hand-over stays at 09:00 local, now 07:00Z.
        OnCallCase{"SpringLastWinterHandOver", &kBerlinSpring, "2025-03-29T08:00:00Z", "usr_c"},
        OnCallCase{"SpringBeforeSummerHandOver", &kBerlinSpring, "2025-03-30T06:59:59Z", "usr_c"},
        OnCallCase{"SpringSummerHandOver", &kBerlinSpring, "2025-03-30T07:00:00Z", "usr_a"},
        OnCallCase{"SpringNextDay", &kBerlinSpring, "2025-03-31T07:00:00Z", "usr_b"},
        OnCallCase{"SpringTwoDaysHeld", &kBerlinSpringTwoDays, "2025-03-25T08:00:00Z", "usr_a"},
        OnCallCase{"SpringTwoDaysBeforeChange", &kBerlinSpringTwoDays, "2025-03-30T06:59:59Z",
                   "usr_c"},
        OnCallCase{"SpringTwoDaysAfterChange", &kBerlinSpringTwoDays, "2025-03-30T07:00:00Z",
                   "usr_a"},
        // The 25-hour day: hand-over back at 08:00Z.
        OnCallCase{"AutumnSummerHandOver", &kBerlinAutumn, "2025-10-25T07:00:00Z", "usr_c"},
        OnCallCase{"AutumnBeforeWinterHandOver", &kBerlinAutumn, "2025-10-26T07:59:59Z", "usr_c"},
        OnCallCase{"AutumnWinterHandOver", &kBerlinAutumn, "2025-10-26T08:00:00Z", "usr_a"},
        OnCallCase{"AutumnNextDay", &kBerlinAutumn, "2025-10-27T08:00:00Z", "usr_b"},
        // A skipped hand-over time hands over when the clocks jump.
        OnCallCase{"SkippedHourBefore", &kBerlinSkippedHour, "2025-03-30T00:59:59Z", "usr_c"},
        OnCallCase{"SkippedHourAtJump", &kBerlinSkippedHour, "2025-03-30T01:00:00Z", "usr_a"},
        OnCallCase{"SkippedHourNextDay", &kBerlinSkippedHour, "2025-03-31T00:30:00Z", "usr_b"},
        // A repeated hand-over time hands over once, at its first occurrence,
        // and the duty is not handed back when the clocks go back.
        OnCallCase{"RepeatedHourBefore", &kBerlinRepeatedHour, "2025-10-26T00:29:59Z", "usr_c"},
        OnCallCase{"RepeatedHourFirst", &kBerlinRepeatedHour, "2025-10-26T00:30:00Z", "usr_a"},
        OnCallCase{"RepeatedHourAfterClocksGoBack", &kBerlinRepeatedHour, "2025-10-26T01:15:00Z",
                   "usr_a"},
        OnCallCase{"RepeatedHourSecondOccurrence", &kBerlinRepeatedHour, "2025-10-26T01:30:00Z",
                   "usr_a"},
        OnCallCase{"RepeatedHourNextDay", &kBerlinRepeatedHour, "2025-10-27T01:30:00Z", "usr_b"},
        // Tokyo and UTC: the same wall time is the same instant all year.
        OnCallCase{"TokyoBeforeStart", &kTokyo, "2025-03-23T23:59:59Z", ""},
        OnCallCase{"TokyoStart", &kTokyo, "2025-03-24T00:00:00Z", "usr_a"},
        OnCallCase{"TokyoSixthDay", &kTokyo, "2025-03-29T23:59:59Z", "usr_c"},
        OnCallCase{"TokyoSeventhDay", &kTokyo, "2025-03-30T00:00:00Z", "usr_a"},
        OnCallCase{"TokyoTwoDays", &kTokyoTwoDays, "2025-03-27T23:59:59Z", "usr_b"},
        OnCallCase{"TokyoTwoDaysTurn", &kTokyoTwoDays, "2025-03-28T00:00:00Z", "usr_c"},
        OnCallCase{"UTCBefore", &kUTC, "2025-10-26T08:59:59Z", "usr_c"},
        OnCallCase{"UTCHandOver", &kUTC, "2025-10-26T09:00:00Z", "usr_a"},
        // Weekdays Monday to Friday: the weekend pages nobody but keeps counting.
        OnCallCase{"WorkdayFriday", &kBerlinWorkdays, "2025-03-28T12:00:00Z", "usr_b"},
        OnCallCase{"WorkdaySaturday", &kBerlinWorkdays, "2025-03-29T12:00:00Z", ""},
        OnCallCase{"WorkdaySunday", &kBerlinWorkdays, "2025-03-30T12:00:00Z", ""},
        OnCallCase{"WorkdayMondayEarlyKeepsSundaySlot", &kBerlinWorkdays, "2025-03-31T06:00:00Z",
                   "usr_a"},
        OnCallCase{"WorkdayMondayAfterHandOver", &kBerlinWorkdays, "2025-03-31T07:00:00Z", "usr_b"},
        // Overrides: start inclusive, end exclusive; before the start and on
        // excluded days too.
        OnCallCase{"OverrideJustBefore", &kWithOverrides, "2025-03-26T10:59:59Z", "usr_c"},
        OnCallCase{"OverrideAtStart", &kWithOverrides, "2025-03-26T11:00:00Z", "usr_z"},
        OnCallCase{"OverrideLastMicrosecond", &kWithOverrides, "2025-03-26T16:59:59.999999Z",
                   "usr_z"},
        OnCallCase{"OverrideAtEnd", &kWithOverrides, "2025-03-26T17:00:00Z", "usr_c"},
        OnCallCase{"OverrideBeforeRotationStart", &kWithOverrides, "2025-03-20T11:00:00Z", "usr_z"},
        OnCallCase{"OverrideOnExcludedDay", &kWithOverrides, "2025-03-29T10:30:00Z", "usr_y"},
        OnCallCase{"ExcludedDayOutsideOverride", &kWithOverrides, "2025-03-29T11:00:00Z", ""},
        // An unknown zone pages nobody from the rotation; overrides still apply.
        OnCallCase{"UnknownZoneRotation", &kUnknownZone, "2025-03-25T12:00:00Z", ""},
        OnCallCase{"UnknownZoneOverride", &kUnknownZone, "2025-03-26T12:00:00Z", "usr_z"}),
    [](const testing::TestParamInfo<OnCallCase>& info) { return info.param.name; });

TEST(OnCallAt, EmptyRotationOrNoRotationDaysPagesOnlyOverrides) {
  auto noPeople = kWithOverrides;
  noPeople.user_ids.clear();
  EXPECT_EQ(onCallAt(at("2025-03-25T12:00:00Z"), noPeople), "");
  EXPECT_EQ(onCallAt(at("2025-03-26T12:00:00Z"), noPeople), "usr_z");
  auto noDays = kBerlinSpring;
  noDays.rotation_days = 0;
  EXPECT_EQ(onCallAt(at("2025-03-25T12:00:00Z"), noDays), "");
}

TEST(OnCallAt, FirstOverrideInListOrderWins) {
  auto s = kBerlinSpring;
  s.overrides = {cover("usr_y", "2025-03-25T10:00:00Z", "2025-03-25T14:00:00Z"),
                 cover("usr_z", "2025-03-25T09:00:00Z", "2025-03-25T12:00:00Z")};
  EXPECT_EQ(onCallAt(at("2025-03-25T11:00:00Z"), s), "usr_y");
  EXPECT_EQ(onCallAt(at("2025-03-25T09:30:00Z"), s), "usr_z");
}

TEST(KnownTimeZone, AcceptsIANANamesAndEmptyOnly) {
  EXPECT_TRUE(knownTimeZone(""));
  EXPECT_TRUE(knownTimeZone("UTC"));
  EXPECT_TRUE(knownTimeZone("Europe/Berlin"));
  EXPECT_TRUE(knownTimeZone("Asia/Tokyo"));
  EXPECT_FALSE(knownTimeZone("Europe/berlin"));
  EXPECT_FALSE(knownTimeZone("Mars/Olympus_Mons"));
  EXPECT_FALSE(knownTimeZone("../../etc/passwd"));
}

// Coverage must describe exactly what onCallAt answers: contiguous segments
// from `from` to `to`, neighbours differing, and every sampled instant inside
// a segment answered with that segment's user.
void expectCoverageAgrees(const OnCallSchedule& s, Time from, Time to) {
  auto segments = scheduleCoverage(from, to, s);
  ASSERT_FALSE(segments.empty());
  EXPECT_EQ(segments.front().start, from);
  EXPECT_EQ(segments.back().end, to);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& seg = segments[i];
    SCOPED_TRACE(formatTime(seg.start) + " " + seg.user_id);
    EXPECT_LT(seg.start, seg.end);
    EXPECT_EQ(seg.gap, seg.user_id.empty());
    if (i > 0) {
      EXPECT_EQ(segments[i - 1].end, seg.start);
      EXPECT_NE(segments[i - 1].user_id, seg.user_id);
    }
    EXPECT_EQ(onCallAt(seg.start, s), seg.user_id);
    EXPECT_EQ(onCallAt(seg.end - std::chrono::microseconds(1), s), seg.user_id);
  }
  std::size_t k = 0;
  for (Time t = from; t < to; t += minutes(5)) {
    while (segments[k].end <= t) ++k;
    ASSERT_EQ(onCallAt(t, s), segments[k].user_id) << formatTime(t);
  }
}

TEST(ScheduleCoverage, AgreesWithOnCallAtAcrossDaylightSavingAndOverrides) {
  struct Span {
    const OnCallSchedule* schedule;
    const char* from;
    const char* to;
  } spans[] = {
      {&kBerlinSpring, "2025-03-20T00:00:00Z", "2025-04-03T00:00:00Z"},
      {&kBerlinSpringTwoDays, "2025-03-27T05:17:00Z", "2025-04-02T00:00:00Z"},
      {&kBerlinAutumn, "2025-10-22T00:00:00Z", "2025-10-29T00:00:00Z"},
      {&kBerlinWorkdays, "2025-03-26T00:00:00Z", "2025-04-02T00:00:00Z"},
      {&kBerlinSkippedHour, "2025-03-28T00:00:00Z", "2025-04-01T00:00:00Z"},
      {&kBerlinRepeatedHour, "2025-10-24T00:00:00Z", "2025-10-28T00:00:00Z"},
      {&kTokyo, "2025-03-20T00:00:00Z", "2025-04-01T00:00:00Z"},
      {&kUTC, "2025-10-20T00:00:00Z", "2025-10-27T12:00:00Z"},
      {&kWithOverrides, "2025-03-19T00:00:00Z", "2025-04-02T00:00:00Z"},
      {&kUnknownZone, "2025-03-24T00:00:00Z", "2025-03-28T00:00:00Z"},
  };
  for (const auto& span : spans) {
    SCOPED_TRACE(span.schedule->timezone + " from " + span.from);
    expectCoverageAgrees(*span.schedule, at(span.from), at(span.to));
  }
}

TEST(ScheduleCoverage, SegmentsAcrossTheSpringChange) {
  auto segments =
      scheduleCoverage(at("2025-03-28T00:00:00Z"), at("2025-04-01T00:00:00Z"), kBerlinSpring);
  struct Expected {
    const char* start;
    const char* end;
    const char* user;
  } expected[] = {
      {"2025-03-28T00:00:00Z", "2025-03-28T08:00:00Z", "usr_a"},
      {"2025-03-28T08:00:00Z", "2025-03-29T08:00:00Z", "usr_b"},
      {"2025-03-29T08:00:00Z", "2025-03-30T07:00:00Z", "usr_c"},
      {"2025-03-30T07:00:00Z", "2025-03-31T07:00:00Z", "usr_a"},
      {"2025-03-31T07:00:00Z", "2025-04-01T00:00:00Z", "usr_b"},
  };
  ASSERT_EQ(segments.size(), std::size(expected));
  for (std::size_t i = 0; i < segments.size(); ++i) {
    EXPECT_EQ(segments[i].start, at(expected[i].start)) << i;
    EXPECT_EQ(segments[i].end, at(expected[i].end)) << i;
    EXPECT_EQ(segments[i].user_id, expected[i].user) << i;
    EXPECT_FALSE(segments[i].gap) << i;
  }
}

TEST(ScheduleCoverage, GapsBeforeStartAndOnExcludedDays) {
  auto segments =
      scheduleCoverage(at("2025-03-24T00:00:00Z"), at("2025-03-24T12:00:00Z"), kBerlinSpring);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_TRUE(segments[0].gap);
  EXPECT_EQ(segments[0].user_id, "");
  EXPECT_EQ(segments[0].end, at("2025-03-24T08:00:00Z"));
  EXPECT_EQ(segments[1].user_id, "usr_a");

  // Saturday 00:00 CET to Monday 00:00 CEST is one gap, broken only by the
  // Saturday override.
  segments =
      scheduleCoverage(at("2025-03-28T23:00:00Z"), at("2025-03-30T22:00:00Z"), kWithOverrides);
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_TRUE(segments[0].gap);
  EXPECT_EQ(segments[1].user_id, "usr_y");
  EXPECT_EQ(segments[1].start, at("2025-03-29T10:00:00Z"));
  EXPECT_EQ(segments[1].end, at("2025-03-29T11:00:00Z"));
  EXPECT_TRUE(segments[2].gap);
}

TEST(ScheduleCoverage, SpanEndingOnAnOverrideEdgeHasNoEmptySegment) {
  auto segments =
      scheduleCoverage(at("2025-03-26T10:00:00Z"), at("2025-03-26T17:00:00Z"), kWithOverrides);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[1].user_id, "usr_z");
  EXPECT_EQ(segments[1].end, at("2025-03-26T17:00:00Z"));
}

TEST(ScheduleCoverage, EmptySpanHasNoSegments) {
  EXPECT_TRUE(
      scheduleCoverage(at("2025-03-26T10:00:00Z"), at("2025-03-26T10:00:00Z"), kBerlinSpring)
          .empty());
  EXPECT_TRUE(
      scheduleCoverage(at("2025-03-27T10:00:00Z"), at("2025-03-26T10:00:00Z"), kBerlinSpring)
          .empty());
}

}  // namespace
}  // namespace ravenly
