// Public header of records.
// Small helpers shared by the records, the account books, the order checks and the project code:
// the tolerant comparisons of prices, volumes and amounts, the unset-double test, and the joining
// of rejection texts. One definition each; later code includes this header instead of its own.
#pragma once

#include <string>

#include "records/FieldIO.h"

namespace zaduviriv {

// The tolerance with which prices, volumes and amounts are compared everywhere.
constexpr double kPriceTolerance = 0.000001;

// x > 1e-6; false for NaN.
inline bool isPositive(double x) { return x > kPriceTolerance; }

// a - b > 1e-6; false for NaN.
inline bool isGreater(double a, double b) { return a - b > kPriceTolerance; }

// a - b < -1e-6; false for NaN.
inline bool isLess(double a, double b) { return a - b < -kPriceTolerance; }

// Not isLess: a - b >= -1e-6.
inline bool isGreaterOrEqual(double a, double b) { return !isLess(a, b); }

// Not isGreater: a - b <= 1e-6.
inline bool isLessOrEqual(double a, double b) { return !isGreater(a, b); }

// |x| <= 1e-6.
inline bool isNearZero(double x) { return x <= kPriceTolerance && x >= -kPriceTolerance; }

// True only for the unset double (the largest finite double); any other value, the sign and
// infinity included, is a real value.
inline bool isUnsetDouble(double x) { return utils::isUnset(x); }

// A double volume, interval or share as an int: toward zero, saturating at the int range, NaN 0
// (the BSON layer's reading of a double). An unset double gives the largest int.
inline int truncToInt(double x) { return bson::truncToInt(x); }

// Collects rejection texts: a when b is empty, b when a is empty, else a, "," and b.
inline std::string joinMessages(const std::string& a, const std::string& b) {
    if (b.empty()) return a;
    if (a.empty()) return b;
    return a + "," + b;
}

}  // namespace zaduviriv
