#pragma once
#include <string>
#include <string_view>

namespace ravenly {

// Random identifier or secret token: `prefix` followed by 36 lowercase hex
// digits (18 bytes from the OS random source). A failing random source is a
// fatal internal fault and throws std::runtime_error, never a refusal.
std::string newID(std::string_view prefix);

// Lowercase hexadecimal SHA-256 of the bytes of `text`.
std::string hash(std::string_view text);

// Fills `out` with cryptographically random bytes; throws on failure.
void randomBytes(unsigned char* out, std::size_t n);

// Lowercase hexadecimal encoding of raw bytes.
std::string hexEncode(std::string_view bytes);

// Constant-time comparison for secrets; the length is not hidden.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace ravenly
