/*
 * Writes and reads the text form of a wake notice, an origin, a space and comma-separated device
 * ids. wakePayloads() packs ids greedily and starts another payload, with the origin repeated,
 * when the next id would not fit, so each payload can be parsed alone.
 */
#include "app/delivery/delivery_signal.h"

namespace ravenly {
namespace {

// PostgreSQL refuses payloads of 8000 bytes or more; stay well below.
constexpr std::size_t kMaxPayloadBytes = 7000;

}  // namespace

std::vector<std::string> wakePayloads(std::string_view origin,
                                      const std::vector<std::string>& deviceIds) {
  std::vector<std::string> out;
  std::string current;
  for (const auto& id : deviceIds) {
    // An id that cannot be told apart from the separators never names a device.
    if (id.empty() || id.find_first_of(", ") != std::string::npos) continue;
    // The extra 1 is the comma: at 6990 bytes a 20-byte id would make 7011, over 7000, so it opens
    // the next payload.
    if (!current.empty() && current.size() + 1 + id.size() > kMaxPayloadBytes) {
      out.push_back(std::move(current));
      // A moved-from string has unspecified contents; clearing it makes the check below write a
      // new origin.
      current.clear();
    }
    if (current.empty()) {
      current.append(origin).push_back(' ');
    } else {
      current.push_back(',');
    }
    current += id;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::optional<WakeNotice> parseWakePayload(std::string_view payload) {
  auto space = payload.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  WakeNotice notice{.origin = std::string(payload.substr(0, space)), .deviceIds = {}};
  std::string_view rest = payload.substr(space + 1);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    // Without a comma the count is npos, so substr takes the whole remainder as the last id.
    std::string_view id = rest.substr(0, comma);
    if (!id.empty()) notice.deviceIds.emplace_back(id);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (notice.deviceIds.empty()) return std::nullopt;
  return notice;
}

}  // namespace ravenly
