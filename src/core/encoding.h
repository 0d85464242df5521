#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace ravenly {

// Standard (RFC 4648 section 4) Base64. `padded` selects whether '=' padding
// is required (true) or forbidden (false). Returns nothing for invalid input.
std::optional<std::string> base64Decode(std::string_view text, bool padded = true);
std::string base64Encode(std::string_view bytes, bool padded = true);
// URL-safe alphabet (section 5), without padding: JWTs, tokens.
std::string base64URLEncode(std::string_view bytes);
std::optional<std::string> base64URLDecode(std::string_view text);

// Value of one hexadecimal digit in either letter case, or -1.
int hexDigitValue(char c);

// Hexadecimal in either letter case; nothing for odd length or bad digits.
std::optional<std::string> hexDecode(std::string_view text);

}  // namespace ravenly
