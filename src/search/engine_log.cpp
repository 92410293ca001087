// Derived from fdlibm's e_log.c (its constants and steps), under this notice:
//
// ====================================================
// Copyright (C) 1993 by Sun Microsystems, Inc. All rights reserved.
//
// Developed at SunSoft, a Sun Microsystems, Inc. business.
// Permission to use, copy, modify, and distribute this
// software is freely granted, provided that this notice
// is preserved.
// ====================================================
#include "search/engine_log.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace vesk::search {
namespace {

// ln 2 is split in two: the high part ends in zero bits, so its product with the small integer k
// is exact, and the low part restores the precision.
constexpr double kLn2Hi = 6.93147180369123816490e-01;
constexpr double kLn2Lo = 1.90821492927058770002e-10;
constexpr double kTwo54 = 1.80143985094819840000e+16;
// These lie close to 2/3, 2/5, 2/7 and so on, the series of log((1 + s) / (1 - s)), and their
// exact digits decide the last bits of the result.
constexpr double kLg1 = 6.666666666666735130e-01;
constexpr double kLg2 = 3.999999999940941908e-01;
constexpr double kLg3 = 2.857142874366239149e-01;
constexpr double kLg4 = 2.222219843214978396e-01;
constexpr double kLg5 = 1.818357216161805012e-01;
constexpr double kLg6 = 1.531383769920937332e-01;
constexpr double kLg7 = 1.479819860511658591e-01;

std::uint64_t bits_of(double x) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

double from_bits(std::uint64_t bits) {
  double x = 0;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

// Signed, so that the single test hx < 0x00100000 catches negative numbers as well as zeros and
// subnormals.
std::int32_t high_word(double x) { return static_cast<std::int32_t>(bits_of(x) >> 32); }
std::uint32_t low_word(double x) { return static_cast<std::uint32_t>(bits_of(x)); }

double with_high_word(double x, std::int32_t high) {
  return from_bits((static_cast<std::uint64_t>(static_cast<std::uint32_t>(high)) << 32) | low_word(x));
}

}  // namespace

// Writes x as 2^k * (1 + f) and returns k * ln 2 + log(1 + f). The order of the operations fixes
// the rounding, so regrouping terms that are equal in algebra can change the last bit.
double engine_log(double x) {
  std::int32_t hx = high_word(x);
  const std::uint32_t lx = low_word(x);
  std::int32_t k = 0;
  if (hx < 0x00100000) {
    if (((hx & 0x7fffffff) | static_cast<std::int32_t>(lx)) == 0) return -std::numeric_limits<double>::infinity();
    if (hx < 0) return std::numeric_limits<double>::quiet_NaN();
    // Subnormal: scaled up into the normal range.
    k -= 54;
    x *= kTwo54;
    hx = high_word(x);
  }
  // Infinity stays infinity and NaN stays NaN.
  if (hx >= 0x7ff00000) return x + x;
  k += (hx >> 20) - 1023;
  hx &= 0x000fffff;
  // The addition carries into bit 20 once the mantissa reaches about sqrt(2); x is then halved and
  // k raised. For 3, the mantissa 1.5 becomes 0.75 and k goes from 1 to 2.
  std::int32_t i = (hx + 0x95f64) & 0x100000;
  x = with_high_word(x, hx | (i ^ 0x3ff00000));
  k += (i >> 20);
  const double f = x - 1.0;
  const double dk = static_cast<double>(k);
  // True when |f| is below about 2^-20, where three terms of the series are enough.
  if ((0x000fffff & (2 + hx)) < 3) {
    if (f == 0.0) return k == 0 ? 0.0 : dk * kLn2Hi + dk * kLn2Lo;
    const double r = f * f * (0.5 - 0.33333333333333333 * f);
    if (k == 0) return f - r;
    return dk * kLn2Hi - ((r - dk * kLn2Lo) - f);
  }
  const double s = f / (2.0 + f);
  const double z = s * s;
  i = hx - 0x6147a;
  const double w = z * z;
  const std::int32_t j = 0x6b851 - hx;
  const double t1 = w * (kLg2 + w * (kLg4 + w * kLg6));
  const double t2 = z * (kLg1 + w * (kLg3 + w * (kLg5 + w * kLg7)));
  // Positive only if neither difference is negative, that is for a mantissa, before halving, of
  // about 1.38 to 1.42.
  i |= j;
  const double r = t2 + t1;
  if (i > 0) {
    const double hfsq = 0.5 * f * f;
    if (k == 0) return f - (hfsq - s * (hfsq + r));
    return dk * kLn2Hi - ((hfsq - (s * (hfsq + r) + dk * kLn2Lo)) - f);
  }
  if (k == 0) return f - s * (f - r);
  return dk * kLn2Hi - ((s * (f - r) - dk * kLn2Lo) - f);
}

}  // namespace vesk::search
