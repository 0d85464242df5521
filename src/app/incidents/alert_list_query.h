#pragma once
// What the incident list is asked for: open or resolved alerts, how many,
// and an optional text that the title or the service must contain.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ravenly {

inline constexpr std::int64_t kDefaultAlertListLimit = 200;
inline constexpr std::int64_t kMaxAlertListLimit = 500;

struct AlertListQuery {
  bool resolved = false;  // resolved alerts instead of open ones
  std::int64_t limit = kDefaultAlertListLimit;
  std::string text;  // empty: no text filter
};

// Reads the query parameters `state`, `limit` and `q` (absent ones as
// nothing). Only "resolved" selects resolved alerts; a limit that is not a
// whole number from 1 to 500 means 200. Never refuses.
AlertListQuery alertListQuery(const std::optional<std::string>& state,
                              const std::optional<std::string>& limit,
                              const std::optional<std::string>& text);

}  // namespace ravenly
