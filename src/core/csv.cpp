#include "core/csv.h"

#include <cstdint>
#include <utility>

namespace ravenly {
namespace {

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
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

// The code point that begins `text` and its length in bytes; a length of 0
// for an empty text or a malformed sequence (which is never white space).
std::pair<char32_t, std::size_t> firstCodePoint(std::string_view text) {
  if (text.empty()) return {0, 0};
  auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (n == 0 || text.size() < n) return {0, 0};
  char32_t c = b0 & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, n};
}

// Whether a spreadsheet would take `piece` for the start of a formula.
bool startsFormula(std::string_view piece) {
  if (!piece.empty() && (piece[0] == '\t' || piece[0] == '\r')) return true;
  std::string_view rest = piece.substr(leadingSpaceBytes(piece));
  return !rest.empty() && (rest[0] == '=' || rest[0] == '+' || rest[0] == '-' || rest[0] == '@');
}

bool needsQuotes(std::string_view text) {
  if (text.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return leadingSpaceBytes(text) > 0;
}

}  // namespace

std::size_t leadingSpaceBytes(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto [c, n] = firstCodePoint(text.substr(at));
    if (n == 0 || !isUnicodeSpace(c)) break;
    at += n;
  }
  return at;
}

void CsvWriter::field(std::string_view text) {
  if (lineStarted_) out_ += ',';
  lineStarted_ = true;
  if (!needsQuotes(text)) {
    out_ += text;
    return;
  }
  out_ += '"';
  for (char c : text) {
    if (c == '"') out_ += '"';
    out_ += c;
  }
  out_ += '"';
}

void CsvWriter::endLine() {
  out_ += '\n';
  lineStarted_ = false;
}

std::string guardFormula(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  for (;;) {
    std::size_t end = text.find_first_of(",;");
    std::string_view piece = text.substr(0, end);
    if (startsFormula(piece)) out += '\'';
    out += piece;
    if (end == std::string_view::npos) return out;
    out += text[end];
    text.remove_prefix(end + 1);
  }
}

}  // namespace ravenly
