/*
 * Builds PostgreSQL array literals from string lists, and filters lists down to the items
 * isStorableText accepts, in their original order.
 */
#include "db/text_array.h"

#include "core/text.h"

namespace ravenly::db {

std::string textArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    // Quotes keep an empty item, or the word NULL, as plain text.
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

std::vector<std::string> storableItems(const std::vector<std::string>& items) {
  std::vector<std::string> kept;
  kept.reserve(items.size());
  for (const auto& item : items) {
    if (isStorableText(item)) kept.push_back(item);
  }
  return kept;
}

}  // namespace ravenly::db
