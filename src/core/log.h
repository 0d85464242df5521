#pragma once
// The process-wide JSON-lines logger: one object per line on standard output
// with `time`, `level`, `msg`, then the call's attributes in the order given.
#include <boost/json/value.hpp>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace ravenly::log {

struct Attr {
  Attr(std::string_view key, boost::json::value value) : key(key), value(std::move(value)) {}
  Attr(std::string_view key, std::string_view text) : key(key), value(text) {}
  Attr(std::string_view key, const char* text) : key(key), value(std::string_view(text)) {}
  Attr(std::string_view key, const std::string& text) : key(key), value(std::string_view(text)) {}
  std::string_view key;
  boost::json::value value;
};

enum class Level { Info, Warn, Error };

void write(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
inline void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  write(Level::Info, msg, attrs);
}
inline void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  write(Level::Warn, msg, attrs);
}
inline void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  write(Level::Error, msg, attrs);
}

// Formats one log line (without the newline); exposed for tests.
std::string formatLine(Level level, std::string_view msg, std::initializer_list<Attr> attrs);

}  // namespace ravenly::log
