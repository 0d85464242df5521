/*
 * Turns raw query parameters into a list query, starting from the defaults and overriding only
 * what parses.
 */
#include "app/incidents/alert_list_query.h"

#include <charconv>

namespace ravenly {
namespace {

// A decimal integer with an optional sign and nothing else around it.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // "+-5" is not a number.
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  // from_chars accepts a minus but no plus, hence the stripping above. It stops at the first
  // foreign character, so "20x" leaves end short and is refused; overflow sets ec.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

AlertListQuery alertListQuery(const std::optional<std::string>& state,
                              const std::optional<std::string>& limit,
                              const std::optional<std::string>& text) {
  AlertListQuery query;
  query.resolved = state.value_or("") == "resolved";
  if (limit) {
    auto n = parseInteger(*limit);
    // Out-of-range limits are not clamped: "501" gives 200, not 500.
    if (n && *n >= 1 && *n <= kMaxAlertListLimit) query.limit = *n;
  }
  query.text = text.value_or("");
  return query;
}

}  // namespace ravenly
