/*
 * Turns C++ values into the text, or null, that is sent as a query parameter.
 */
#include "db/params.h"

#include <charconv>

#include "core/json.h"

namespace ravenly::db {

Param toParam(std::nullptr_t) { return std::nullopt; }
Param toParam(std::string_view v) { return std::string(v); }
Param toParam(const std::string& v) { return v; }
Param toParam(const char* v) { return std::string(v); }
Param toParam(bool v) { return std::string(v ? "true" : "false"); }
Param toParam(int v) { return std::to_string(v); }
Param toParam(long v) { return std::to_string(v); }
Param toParam(long long v) { return std::to_string(v); }
Param toParam(unsigned v) { return std::to_string(v); }
Param toParam(unsigned long v) { return std::to_string(v); }
Param toParam(double v) {
  char buf[64];
  // Writes the shortest text that reads back as the same double, so 0.1 travels as "0.1" and no
  // precision is lost.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
Param toParam(Time v) { return formatTime(v); }
Param toParam(const boost::json::value& v) { return json::serialize(v); }
Param bytea(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\x";
  // Unsigned, so that bytes from 0x80 up give valid indexes; 0x4f becomes "4f".
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace ravenly::db
