/*
 * Converts between UTC instants in microseconds and their text forms. Both parsing entry points
 * share one strict parser, which checks the fixed-width date and time, then the optional fraction,
 * then the required offset, and returns nothing at the first mismatch. Formatting goes the other
 * way: it splits an instant into its day and time of day and drops trailing zeros of the fraction.
 */
#include "core/time.h"

#include <charconv>
#include <cstdio>

namespace ravenly {
namespace {

// Reads exactly `count` digits; signs, spaces and short input fail, and `out` is written only on
// success.
bool readDigits(std::string_view s, std::size_t pos, std::size_t count, int* out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Shared parser: `sep` is the date/time separator accepted ('T' or ' '),
// `shortOffset` allows PostgreSQL's "+03" offsets.
std::optional<Time> parse(std::string_view s, bool postgres) {
  int year, month, day, hour, minute, second;
  // The length test has to come before the fixed positions are indexed; 19 is the length of
  // "2026-01-02 03:04:05".
  if (!readDigits(s, 0, 4, &year) || s.size() < 19 || s[4] != '-' || !readDigits(s, 5, 2, &month) ||
      s[7] != '-' || !readDigits(s, 8, 2, &day)) {
    return std::nullopt;
  }
  char sep = s[10];
  if (postgres ? sep != ' ' : (sep != 'T' && sep != 't')) return std::nullopt;
  if (!readDigits(s, 11, 2, &hour) || s[13] != ':' || !readDigits(s, 14, 2, &minute) ||
      s[16] != ':' || !readDigits(s, 17, 2, &second)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::int64_t micros = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the sixth are checked but not added, so a long fraction cannot overflow
      // `micros`.
      if (digits < 6) micros = micros * 10 + (s[pos] - '0');
      ++digits, ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction to microseconds: ".5" leaves `micros` at 5 after one digit, and five
    // more tens make it 500000.
    for (std::size_t d = digits; d < 6; ++d) micros *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  int offsetSeconds = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    if (postgres) return std::nullopt;
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int sign = s[pos] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (!readDigits(s, pos + 1, 2, &oh)) return std::nullopt;
    pos += 3;
    if (pos < s.size() && s[pos] == ':') {
      if (!readDigits(s, pos + 1, 2, &om)) return std::nullopt;
      pos += 3;
    } else if (!postgres) {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    // "+03:30" gives 12600 seconds, subtracted below because that local time runs ahead of UTC.
    offsetSeconds = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // Refuses days the month lacks, such as 30 February.
  if (!ymd.ok()) return std::nullopt;
  if (second == 60) second = 59;  // leap second: clamp like most parsers do
  auto t = sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} + microseconds{micros} -
           seconds{offsetSeconds};
  return time_point_cast<microseconds>(t);
}

}  // namespace

Time now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::string formatTime(Time t) {
  using namespace std::chrono;
  // Rounds down rather than toward zero, so one microsecond before 1970 falls on 1969-12-31 with a
  // positive time of day.
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd{days};
  hh_mm_ss hms{t - days};
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()),
                        unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                        int(hms.minutes().count()), int(hms.seconds().count()));
  std::string out(buf, n);
  auto micros = hms.subseconds().count();
  if (micros != 0) {
    char frac[8];
    // Leading zeros carry the place value: 1500 microseconds print as "001500" and end up as
    // ".0015".
    std::snprintf(frac, sizeof frac, "%06lld", static_cast<long long>(micros));
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

std::optional<Time> parseTime(std::string_view text) { return parse(text, false); }

std::optional<Time> parsePostgresTime(std::string_view text) { return parse(text, true); }

std::int64_t unixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::int64_t unixSeconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace ravenly
