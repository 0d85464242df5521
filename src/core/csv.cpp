#include "core/csv.h"

#include <cstdint>

#include "core/text.h"

namespace ravenly {
namespace {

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

std::size_t leadingSpaceBytes(std::string_view text) { return leadingUnicodeSpace(text); }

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
