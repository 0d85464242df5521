// Quiet hours in the rule's time zone, across midnight and daylight-saving
// changes (Europe/Berlin moves to summer time on the last Sunday of March at
// 01:00 UTC and back on the last Sunday of October at 01:00 UTC).
#include "app/routing/quiet_hours.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "core/time.h"

namespace ravenly {
namespace {

Time at(const std::string& text) { return parseTime(text).value(); }

TEST(QuietHoursTest, TimeOfDay) {
  // An empty `minutes` means the text must be rejected. Accepted text gives minutes since
  // midnight: "7:30" is 7 * 60 + 30 = 450, and the largest value is "23:59", 1439. The hour may
  // have one or two digits, the minute needs exactly two, and spaces, signs and non-ASCII digits
  // are refused.
  struct Case {
    std::string text;
    std::optional<int> minutes;
  } cases[] = {
      {"0:00", 0},   {"00:00", 0},   {"7:30", 450},  {"07:30", 450}, {"23:59", 1439}, {"24:00", {}},
      {"7:5", {}},   {"07:300", {}}, {"007:30", {}}, {":30", {}},    {"7-30", {}},    {"", {}},
      {" 7:30", {}}, {"7:30 ", {}},  {"+7:30", {}},  {"12:60", {}},  {"1a:00", {}},   {"٣:٠٠", {}},
  };
  for (const auto& c : cases) {
    auto got = parseTimeOfDay(c.text);
    std::optional<int> minutes;
    // The duration is turned into a plain int so that it can be compared with the table's
    // optional, with an empty result staying empty.
    if (got) minutes = static_cast<int>(got->count());
    EXPECT_EQ(minutes, c.minutes) << c.text;
  }
}

TEST(QuietHoursTest, KnownTimeZones) {
  // The empty name counts as known; the cases below that leave the zone empty are worked out in
  // UTC.
  for (const char* name : {"", "UTC", "Europe/Berlin", "America/Argentina/Buenos_Aires"}) {
    EXPECT_TRUE(isKnownTimeZone(name)) << name;
  }
  // A name must be a zone, not a path: a bare region prefix, a relative path and an absolute path
  // are refused, the last even though it ends in a valid zone name.
  for (const char* name :
       {"Mars/Olympus", "Europe/", "../../etc/passwd", "/usr/share/zoneinfo/UTC"}) {
    EXPECT_FALSE(isKnownTimeZone(name)) << name;
  }
}

struct QuietCase {
  const char* what;
  std::string start, end, zone, now;
  std::optional<std::string> until;  // empty: not quiet, delivered now
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of QuietCase. Failures then show the case's description instead of its raw bytes.
void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.what; }

class QuietUntilTest : public testing::TestWithParam<QuietCase> {};

// The quiet period includes its start and excludes its end. Outside it, or when a bound is missing
// or unreadable or the zone is unknown, quietUntil() must return the given instant unchanged, so
// `now` itself is the expected value.
TEST_P(QuietUntilTest, Delivery) {
  const QuietCase& c = GetParam();
  Rule rule;
  rule.quiet_start = c.start;
  rule.quiet_end = c.end;
  rule.timezone = c.zone;
  Time now = at(c.now);
  EXPECT_EQ(formatTime(quietUntil(now, rule)), formatTime(c.until ? at(*c.until) : now)) << c.what;
}

// In the Tokyo case 16:00 UTC is already 01:00 on June 2, so the end, 07:00, is 22:00 UTC on June
// 1. A start of 02:30 skipped in spring moves to the change at 01:00 UTC: 00:45 is not quiet,
// 01:00 is. With 02:10 to 02:50 both ends fall on that instant, leaving nothing between them. In
// autumn the first 02:30, at 00:30 UTC, begins the period, so 00:20 is delivered and 00:40 waits.
// Tests are named by index because GoogleTest names allow no spaces or commas, which the
// descriptions contain.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuietUntilTest,
    testing::Values(
        // Across midnight, UTC.
        QuietCase{"late evening", "22:00", "07:00", "", "2025-06-01T23:00:00Z",
                  "2025-06-02T07:00:00Z"},
        QuietCase{"early morning", "22:00", "07:00", "", "2025-06-02T03:00:00Z",
                  "2025-06-02T07:00:00Z"},
        QuietCase{"start is quiet", "22:00", "07:00", "", "2025-06-01T22:00:00Z",
                  "2025-06-02T07:00:00Z"},
        QuietCase{"just before end", "22:00", "07:00", "", "2025-06-02T06:59:59.999999Z",
                  "2025-06-02T07:00:00Z"},
        QuietCase{"end is not quiet", "22:00", "07:00", "", "2025-06-02T07:00:00Z", {}},
        QuietCase{"midday", "22:00", "07:00", "", "2025-06-02T12:00:00Z", {}},
        // Within one day.
        QuietCase{"office hours", "9:00", "17:00", "", "2025-06-02T10:00:00Z",
                  "2025-06-02T17:00:00Z"},
        QuietCase{"before office", "9:00", "17:00", "", "2025-06-02T08:59:00Z", {}},
        QuietCase{"after office", "9:00", "17:00", "", "2025-06-02T17:00:00Z", {}},
        // The zone's own date decides "today": 01:00 in Tokyo is the day after in UTC.
        QuietCase{"zone ahead of UTC", "22:00", "07:00", "Asia/Tokyo", "2025-06-01T16:00:00Z",
                  "2025-06-01T22:00:00Z"},
        QuietCase{"winter night", "22:00", "07:00", "Europe/Berlin", "2025-01-15T21:30:00Z",
                  "2025-01-16T06:00:00Z"},
        // Spring forward, 2025-03-30: the night is an hour shorter, 07:00 stays 07:00.
        QuietCase{"spring, evening before", "22:00", "07:00", "Europe/Berlin",
                  "2025-03-29T22:00:00Z", "2025-03-30T05:00:00Z"},
        QuietCase{"spring, before change", "22:00", "07:00", "Europe/Berlin",
                  "2025-03-30T00:30:00Z", "2025-03-30T05:00:00Z"},
        QuietCase{"spring, after change", "22:00", "07:00", "Europe/Berlin", "2025-03-30T04:59:00Z",
                  "2025-03-30T05:00:00Z"},
        QuietCase{"spring, 07:00 summer time",
                  "22:00",
                  "07:00",
                  "Europe/Berlin",
                  "2025-03-30T05:00:00Z",
                  {}},
        QuietCase{"spring, 21:59 summer time",
                  "22:00",
                  "07:00",
                  "Europe/Berlin",
                  "2025-03-30T19:59:00Z",
                  {}},
        QuietCase{"spring, next evening", "22:00", "07:00", "Europe/Berlin", "2025-03-30T20:00:00Z",
                  "2025-03-31T05:00:00Z"},
        // Fall back, 2025-10-26: the night is an hour longer.
        QuietCase{"autumn, evening before", "22:00", "07:00", "Europe/Berlin",
                  "2025-10-25T21:00:00Z", "2025-10-26T06:00:00Z"},
        QuietCase{"autumn, repeated hour", "22:00", "07:00", "Europe/Berlin",
                  "2025-10-26T01:30:00Z", "2025-10-26T06:00:00Z"},
        QuietCase{"autumn, 06:59 winter time", "22:00", "07:00", "Europe/Berlin",
                  "2025-10-26T05:59:00Z", "2025-10-26T06:00:00Z"},
        QuietCase{"autumn, 07:00 winter time",
                  "22:00",
                  "07:00",
                  "Europe/Berlin",
                  "2025-10-26T06:00:00Z",
                  {}},
        // Wall-clock times the change skips or repeats.
        QuietCase{"skipped start, before change",
                  "02:30",
                  "04:00",
                  "Europe/Berlin",
                  "2025-03-30T00:45:00Z",
                  {}},
        QuietCase{"skipped start, at change", "02:30", "04:00", "Europe/Berlin",
                  "2025-03-30T01:00:00Z", "2025-03-30T02:00:00Z"},
        QuietCase{"skipped start, after change", "02:30", "04:00", "Europe/Berlin",
                  "2025-03-30T01:10:00Z", "2025-03-30T02:00:00Z"},
        QuietCase{"period inside skipped hour is empty",
                  "02:10",
                  "02:50",
                  "Europe/Berlin",
                  "2025-03-30T01:00:00Z",
                  {}},
        QuietCase{"same period the day before", "02:10", "02:50", "Europe/Berlin",
                  "2025-03-29T01:30:00Z", "2025-03-29T01:50:00Z"},
        QuietCase{"repeated start, first pass", "02:30", "06:00", "Europe/Berlin",
                  "2025-10-26T00:40:00Z", "2025-10-26T05:00:00Z"},
        QuietCase{"repeated start, before it",
                  "02:30",
                  "06:00",
                  "Europe/Berlin",
                  "2025-10-26T00:20:00Z",
                  {}},
        // Never quiet.
        QuietCase{"no start", "", "07:00", "", "2025-06-02T03:00:00Z", {}},
        QuietCase{"no end", "22:00", "", "", "2025-06-02T03:00:00Z", {}},
        QuietCase{"unknown zone", "22:00", "07:00", "Mars/Olympus", "2025-06-02T03:00:00Z", {}},
        QuietCase{"unreadable start", "24:00", "07:00", "", "2025-06-02T03:00:00Z", {}}),
    [](const testing::TestParamInfo<QuietCase>& info) { return std::to_string(info.index); });

TEST(QuietHoursTest, CriticalAlertsBypassQuietHours) {
  Rule rule;
  rule.quiet_start = "22:00";
  rule.quiet_end = "07:00";
  rule.timezone = "Europe/Berlin";
  // This is 22:30 in Berlin in winter time, half an hour into the quiet period, which ends at
  // 07:00 local time, 06:00 UTC.
  Time now = at("2025-01-15T21:30:00Z");
  Time end = at("2025-01-16T06:00:00Z");
  EXPECT_EQ(notifyAt(now, rule, "critical"), now);
  EXPECT_EQ(notifyAt(now, rule, "warning"), end);
  // Only the exact lower-case "critical" skips the wait; with a capital letter the alert is held
  // until the end like a warning.
  EXPECT_EQ(notifyAt(now, rule, "Critical"), end);  // severities are exact
  // At the very end of the period an alert that is not critical goes out at once, not after
  // another night.
  EXPECT_EQ(notifyAt(at("2025-01-16T06:00:00Z"), rule, "info"), at("2025-01-16T06:00:00Z"));
}

}  // namespace
}  // namespace ravenly
