#include "core/links.h"

#include <boost/url/parse.hpp>
#include <string>

#include "core/text.h"

namespace ravenly {
namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The text with every byte a URL may not hold as it is percent-encoded, the
// way a browser turns an internationalised address into a URL before it
// sends it: non-ASCII bytes, spaces and controls, the characters RFC 3986
// leaves out ("<>\"\\^`{|}"), a "%" that starts no escape, and any "#"
// after the first (a fragment cannot hold another).
std::string asURL(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 16);
  bool fragment = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    bool escape = c <= 0x20 || c >= 0x7F;
    switch (c) {
      case '<':
      case '>':
      case '"':
      case '\\':
      case '^':
      case '`':
      case '{':
      case '|':
      case '}':
        escape = true;
        break;
      case '%':
        escape = i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2]);
        break;
      case '#':
        escape = fragment;
        fragment = true;
        break;
      default:
        break;
    }
    if (!escape) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  return out;
}

}  // namespace

bool isSafeLink(std::string_view link) {
  const std::string url = asURL(link);  // the view below points into it
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  // The scheme compares without regard to case, as URL schemes do.
  return equalFoldASCII(parsed->scheme(), "https") && parsed->has_authority() &&
         !parsed->encoded_host().empty() && !parsed->has_userinfo();
}

}  // namespace ravenly
