#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace ravenly {

// Scrubs and bounds free text from outside before it is stored or shown:
// credentials-looking fragments become "[REDACTED]", surrounding white space
// is trimmed, the result is cut to `max` code points, and invalid UTF-8 and
// NUL (which PostgreSQL text cannot hold) come out as U+FFFD.
std::string clean(std::string_view text, std::size_t max);

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string toValidUTF8(std::string_view text);

// White space by Unicode's definition (ASCII white space, NEL, no-break
// spaces, the U+2000 range, line and paragraph separators, ideographic space).
bool isUnicodeSpace(char32_t c);

// The bytes of Unicode white space at the start of `text`; invalid UTF-8
// ends it, since it is never white space.
std::size_t leadingUnicodeSpace(std::string_view text);

// True for valid UTF-8 without NUL: text PostgreSQL can store as it is.
// Anything else would be cut at the NUL or refused by the server.
bool isStorableText(std::string_view text);

// Number of Unicode code points in valid UTF-8 text.
std::size_t utf8Length(std::string_view text);

// First `max` code points of valid UTF-8 text.
std::string_view utf8Prefix(std::string_view text, std::size_t max);

// Trims ASCII white space (space, tab, CR, LF, FF, VT) at both ends.
std::string_view trimSpace(std::string_view text);

std::string toLowerASCII(std::string_view text);
bool equalFoldASCII(std::string_view a, std::string_view b);

}  // namespace ravenly
