#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ravenly {

// An instant in UTC with microsecond resolution, the resolution of timestamptz.
using Time = std::chrono::sys_time<std::chrono::microseconds>;

Time now();

// RFC 3339 in UTC with fractional seconds only as needed ("2026-01-02T03:04:05.5Z").
std::string formatTime(Time t);

// Parses RFC 3339 text with any offset ("Z", "+03:00"); fractional seconds
// beyond microseconds are truncated. Returns nothing for malformed text.
std::optional<Time> parseTime(std::string_view text);

// Parses PostgreSQL's timestamptz text output ("2026-01-02 03:04:05.123+00").
std::optional<Time> parsePostgresTime(std::string_view text);

// Whole Unix seconds of an instant (JWT "iat"/"exp", header timestamps).
std::int64_t unixSeconds(Time t);

// Unix nanoseconds of a system_clock instant.
std::int64_t unixNanos(std::chrono::system_clock::time_point t);

}  // namespace ravenly
