/*
 * Turns JSON values into text and back, and supplies the key handling that the header's record
 * templates rely on. Encoding runs from serialize into write, which calls itself for nested arrays
 * and objects and appends everything to one string. Parsing is left to Boost.JSON, whose errors
 * pass through as exceptions. Nothing is shared between calls.
 */
#include "core/json.h"

#include <charconv>
#include <cmath>

namespace ravenly::json {
namespace {

void writeString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Bytes from 0x80 up fall to the default case and are copied unchanged, so the output is valid
  // UTF-8 only if the input was. Unsigned keeps them from looking like control characters below
  // 0x20.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void writeDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {  // JSON has no infinities; null is the least surprising
    out += "null";
    return;
  }
  char buf[64];
  auto abs = std::fabs(d);
  std::to_chars_result r;
  // Zero is excluded so that it prints as 0 and not in exponent form. 1e20 is written out with all
  // its digits, while 1e21 becomes 1e+21. These bounds also keep the fixed form well inside the 64
  // bytes.
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  }
  out.append(buf, r.ptr);
}

void write(std::string& out, const value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      break;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      break;
    case boost::json::kind::double_:
      writeDouble(out, v.get_double());
      break;
    case boost::json::kind::string:
      writeString(out, v.get_string());
      break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        write(out, item);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      // Members are written in the object's own order; sorting, where wanted, has to happen before
      // this point.
      for (const auto& kv : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        writeString(out, kv.key());
        out.push_back(':');
        write(out, kv.value());
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string serialize(const value& v) {
  std::string out;
  write(out, v);
  return out;
}

value parse(std::string_view text) { return boost::json::parse(text); }

// Drops one underscore at most: "default_" gives "default", "a__" gives "a_". The result points
// into `member`, which must outlive it.
std::string_view fieldName(const char* member) {
  std::string_view name(member);
  if (!name.empty() && name.back() == '_') name.remove_suffix(1);
  return name;
}

// Given {"ID":1,"id":2}, the key "id" finds 2 and "Id" finds 1, the first folded match. The
// pointer leads into `obj` and is good only while that object is alive and unchanged; a missing
// key gives nullptr.
const value* findKey(const object& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &it->value();
  for (const auto& kv : obj) {
    if (equalFoldASCII(kv.key(), key)) return &kv.value();
  }
  return nullptr;
}

}  // namespace ravenly::json
