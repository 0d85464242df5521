/*
 * Turns the text cells of a PGresult into typed values. Most readers go through view(), and those
 * that find a malformed value themselves throw Error. The readField overloads connect these
 * readers to the templates in the header, which first find each member's column with requireColumn
 * and then read it row by row.
 */
#include "db/result.h"

#include <boost/json/parse.hpp>
#include <charconv>

#include "db/error.h"

namespace ravenly::db {

std::int64_t Result::affected() const {
  // PQcmdTuples returns an empty string for commands that carry no row count, which then reads as
  // 0.
  const char* n = res_ ? PQcmdTuples(res_.get()) : "";
  return *n ? std::stoll(n) : 0;
}

int Result::column(std::string_view name) const {
  // PQfnumber folds an unquoted name to lower case, unlike the exact match in requireColumn.
  int c = PQfnumber(res_.get(), std::string(name).c_str());
  if (c < 0) throw Error("no column " + std::string(name) + " in result", "");
  return c;
}

std::string_view Result::view(int row, int col) const {
  // Points into the PGresult, so it is valid only while some copy of this Result keeps that alive.
  // A null column gives an empty view.
  return std::string_view(PQgetvalue(res_.get(), row, col), PQgetlength(res_.get(), row, col));
}

std::optional<std::string> Result::optText(int row, int col) const {
  if (isNull(row, col)) return std::nullopt;
  return text(row, col);
}

std::int64_t Result::int64(int row, int col) const {
  auto v = view(row, col);
  std::int64_t out = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // A null column fails here as well, its view being empty; "12.5" stops at the dot and throws.
  if (ec != std::errc() || ptr != v.data() + v.size()) {
    throw Error("column " + std::string(columnName(col)) + " is not an integer", "");
  }
  return out;
}

// Anything but "t", a null column included, reads as false.
bool Result::boolean(int row, int col) const { return view(row, col) == "t"; }

double Result::number(int row, int col) const { return std::stod(text(row, col)); }

Time Result::time(int row, int col) const {
  auto t = parsePostgresTime(view(row, col));
  if (!t) throw Error("column " + std::string(columnName(col)) + " is not a timestamptz", "");
  return *t;
}

std::optional<Time> Result::optTime(int row, int col) const {
  if (isNull(row, col)) return std::nullopt;
  return time(row, col);
}

boost::json::value Result::json(int row, int col) const {
  // Must come before the parse: the empty view of a null column is not valid JSON.
  if (isNull(row, col)) return nullptr;
  return boost::json::parse(view(row, col));
}

std::string Result::bytes(int row, int col) const {
  std::size_t len = 0;
  auto* raw = PQunescapeBytea(
      reinterpret_cast<const unsigned char*>(PQgetvalue(res_.get(), row, col)), &len);
  if (!raw) throw Error("bad bytea value", "");
  // The length is passed because the decoded bytes may include zeros; the copy is made before
  // libpq's buffer is freed.
  std::string out(reinterpret_cast<char*>(raw), len);
  PQfreemem(raw);
  return out;
}

std::string columnOfField(std::string_view field) {
  std::string out;
  out.reserve(field.size() + 4);
  for (char c : field) {
    if (c >= 'A' && c <= 'Z') {
      // Every capital gets its own underscore, even a leading one: "userID" becomes "user_i_d".
      out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

int Result::requireColumn(std::string_view column, std::string_view field) const {
  for (int c = 0; c < columns(); ++c) {
    // With duplicate column names the leftmost wins.
    if (columnName(c) == column) return c;
  }
  throw Error("the statement returns no column " + std::string(column) + " for the field " +
                  std::string(field),
              "");
}

void Result::throwRowCount(int wanted, int got) const {
  throw Error("expected " + std::to_string(wanted) + " row, the statement returned " +
                  std::to_string(got),
              "");
}

// The member's type picks the overload. A null column read into a plain string gives an empty one;
// std::optional members are tested for null before getting here.
void readField(const Result& r, int row, int col, std::string& out) { out = r.text(row, col); }
void readField(const Result& r, int row, int col, std::int64_t& out) { out = r.int64(row, col); }
void readField(const Result& r, int row, int col, int& out) {
  out = static_cast<int>(r.int64(row, col));
}
void readField(const Result& r, int row, int col, bool& out) { out = r.boolean(row, col); }
void readField(const Result& r, int row, int col, double& out) { out = r.number(row, col); }
void readField(const Result& r, int row, int col, Time& out) { out = r.time(row, col); }
void readField(const Result& r, int row, int col, boost::json::value& out) {
  out = r.json(row, col);
}

}  // namespace ravenly::db
