#pragma once
// A small CSV writer: comma-separated fields quoted by the usual rules
// (RFC 4180), lines ended by a single line feed.
#include <cstddef>
#include <string>
#include <string_view>

namespace ravenly {

class CsvWriter {
 public:
  // Appends one field to the current line. A field holding a comma, a double
  // quote, a carriage return or a line feed, or beginning with white space,
  // is enclosed in double quotes with inner double quotes doubled.
  void field(std::string_view text);
  // Ends the current line.
  void endLine();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  bool lineStarted_ = false;
};

// Text a spreadsheet would run as a formula is made to show as text. A
// spreadsheet may split a cell on "," or ";" (the list separator of many
// locales), so every such piece of `text` is judged on its own: a piece
// that begins with a tab or a carriage return, or whose text trimmed of
// white space begins with =, +, - or @, gets an apostrophe in front of the
// untrimmed piece. Anything else is returned as it is.
std::string guardFormula(std::string_view text);

// Length in bytes of the white space (Unicode White_Space) that begins
// `text`; 0 when it begins otherwise.
std::size_t leadingSpaceBytes(std::string_view text);

}  // namespace ravenly
