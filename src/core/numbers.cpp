#include "core/numbers.h"

#include <charconv>
#include <cmath>

namespace ravenly {
namespace {

std::string nonFinite(double value) {
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "+Inf" : "-Inf";
}

std::string shortest(double value, std::chars_format format) {
  // The longest plain form of a double (the smallest subnormal) has 2 + 323
  // zeros + 1 digit after the point; 400 leaves room for the sign as well.
  char buf[400];
  auto result = std::to_chars(buf, buf + sizeof buf, value, format);
  return std::string(buf, result.ptr);
}

}  // namespace

std::string formatPlainDecimal(double value) {
  if (!std::isfinite(value)) return nonFinite(value);
  return shortest(value, std::chars_format::fixed);
}

std::string formatShortestDecimal(double value) {
  if (!std::isfinite(value)) return nonFinite(value);
  double magnitude = std::fabs(value);
  bool exponent = magnitude != 0 && (magnitude < 1e-4 || magnitude >= 1e21);
  return shortest(value, exponent ? std::chars_format::scientific : std::chars_format::fixed);
}

}  // namespace ravenly
