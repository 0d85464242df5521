#pragma once
// Query parameters: every value travels as text (or null) and PostgreSQL
// infers its type from the statement.
#include <boost/json/value.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/time.h"

namespace ravenly::db {

using Param = std::optional<std::string>;

Param toParam(std::nullptr_t);
Param toParam(std::string_view v);
Param toParam(const std::string& v);
Param toParam(const char* v);
Param toParam(bool v);
Param toParam(int v);
Param toParam(long v);
Param toParam(long long v);
Param toParam(unsigned v);
Param toParam(unsigned long v);
Param toParam(double v);
Param toParam(Time v);
Param toParam(const boost::json::value& v);
template <class T>
Param toParam(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return toParam(*v);
}
inline Param toParam(const Param& v) { return v; }

// Raw bytes as a bytea parameter in hex text form.
Param bytea(std::string_view bytes);

}  // namespace ravenly::db
