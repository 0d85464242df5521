/*
 * Checks, repairs, trims, cuts and compares text that may arrive as arbitrary bytes. One strict
 * UTF-8 decoder, sequenceLength, underlies the repair, the storage check and the Unicode trimming,
 * so they agree on what is valid. The counting and cutting functions only look for bytes that
 * start a character and therefore expect valid input. clean chains these steps for outside text,
 * while the ASCII helpers work byte by byte and ignore the locale.
 */
#include "core/text.h"

#include <re2/re2.h>

namespace ravenly {
namespace {

// Compiled once and shared: RE2 objects are safe for concurrent matching.
const RE2& redactionPattern() {
  // The label is part of the match and goes together with its value: "token=abc, x" becomes
  // "[REDACTED], x". A value after a label ends at white space, a comma or a semicolon.
  static const RE2 pattern(
      R"((?i)(bearer\s+)[a-z0-9._~+/=-]+|((?:password|secret|token|api[_-]?key)\s*[:=]\s*)[^\s,;]+)");
  return pattern;
}

// Decodes one UTF-8 sequence at `i`; returns its length, or 0 when invalid.
std::size_t sequenceLength(std::string_view s, std::size_t i, char32_t* cp) {
  // Needs i < s.size(), as the first byte is read before any bounds check.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  std::size_t len;
  char32_t value;
  // Smallest code point that needs this length. It rejects overlong forms: C0 80 decodes to 0,
  // below 0x80, so NUL cannot slip in as two bytes.
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, value = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, value = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, value = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char cc = byte(i + k);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (cc & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *cp = value;
  return len;
}


// Trims Unicode white space from valid UTF-8.
std::string_view trimUnicodeSpace(std::string_view s) {
  const std::size_t begin = leadingUnicodeSpace(s);
  std::size_t end = s.size();
  while (end > begin) {
    // Steps back over continuation bytes to the start of the last character, then decodes it. The
    // decoded length must reach `end` exactly, otherwise trimming stops. Text made only of white
    // space never enters the loop, since `begin` already equals its size.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    std::size_t n = sequenceLength(s, start, &cp);
    if (n == 0 || start + n != end || !isUnicodeSpace(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The result is an offset in bytes, not characters: one U+3000 before "a" gives 3. An invalid
// sequence ends the run just as a visible character does.
std::size_t leadingUnicodeSpace(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t cp;
    std::size_t n = sequenceLength(text, at, &cp);
    if (n == 0 || !isUnicodeSpace(cp)) break;
    at += n;
  }
  return at;
}

std::string toValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Plain ASCII runs are copied whole: they are most of what arrives.
    std::size_t run = i;
    while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80) ++run;
    if (run > i) {
      out.append(text.substr(i, run - i));
      i = run;
      continue;
    }
    char32_t cp;
    std::size_t n = sequenceLength(text, i, &cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so decoding picks up again at the next possible start. A cut-off
      // E2 82 at the end yields two replacement characters, and output can grow to three times the
      // input.
      ++i;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

// Accepts exactly valid UTF-8 without NUL; empty text passes.
bool isStorableText(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t n = sequenceLength(text, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::size_t utf8Length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Stops at the start of character max + 1, so no character is split: "aéb" with max 2 returns the
// first three bytes. The result is a view into `text`.
std::string_view utf8Prefix(std::string_view text, std::size_t max) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == max) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

// The order matters. Repair comes first because trimming and cutting expect valid UTF-8. Redaction
// comes before the cut because it can lengthen text: "token=a" has 7 characters, its replacement
// 10, so cutting earlier could exceed `max`.
std::string clean(std::string_view text, std::size_t max) {
  std::string value = toValidUTF8(text);
  // PostgreSQL text cannot hold NUL; storing it would fail the whole write.
  for (std::size_t at = value.find('\0'); at != std::string::npos; at = value.find('\0', at)) {
    value.replace(at, 1, "\xEF\xBF\xBD");
  }
  RE2::GlobalReplace(&value, redactionPattern(), "[REDACTED]");
  // The views point into the local `value`, hence the copy into a new string.
  return std::string(utf8Prefix(trimUnicodeSpace(value), max));
}

std::string_view trimSpace(std::string_view text) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string toLowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Folding never changes the length, so unequal sizes settle it at once. Bytes outside A-Z must
// match exactly: "É" and "é" differ.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace ravenly
