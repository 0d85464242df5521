#pragma once
// Decimal text of floating-point numbers in the shortest form that reads back
// as the same value, for places where outside numbers become identifiers or
// labels and must not depend on how the sender happened to write them.
#include <string>

namespace ravenly {

// Never uses exponent notation: 1e21 becomes "1000000000000000000000",
// 5e-7 becomes "0.0000005". Non-finite values give "NaN", "+Inf" or "-Inf".
std::string formatPlainDecimal(double value);

// Plain notation, except exponent notation ("1e-05", "1.5e+21") for
// magnitudes below 1e-4 or from 1e21 upward. Non-finite values as above.
std::string formatShortestDecimal(double value);

}  // namespace ravenly
