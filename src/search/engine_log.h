// The natural logarithm as JavaScript engines compute Math.log (fdlibm's algorithm, see
// engine_log.cpp for its notice: a reduction to [sqrt(2)/2, sqrt(2)] and a degree-14 polynomial in
// s = f / (2 + f)).
// The C library's log rounds differently in some last bits; scores that must equal a JavaScript
// computation bit for bit take their logarithms from here.
//
// Thread-safety: pure function; safe from any thread.
#pragma once

namespace vesk::search {

// log(x): -infinity for ±0, NaN for x < 0 or NaN, +infinity for +infinity.
double engine_log(double x);

}  // namespace vesk::search
