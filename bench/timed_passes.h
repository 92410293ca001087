// Repeats one pass of a benchmark over its data for a while, for a rate that does not hang on a
// single run's timing.
//
// Thread-safety: runs `pass` on the calling thread.
#pragma once

#include <chrono>
#include <cstddef>

struct TimedPasses {
  std::size_t passes = 0;
  double seconds = 0;
};

// Runs `pass` until at least `seconds` have gone by (at least once); warm-up runs are the
// caller's.
template <typename F>
TimedPasses timed_passes(double seconds, F&& pass) {
  using Clock = std::chrono::steady_clock;
  TimedPasses out;
  const auto start = Clock::now();
  do {
    pass();
    ++out.passes;
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  } while (out.seconds < seconds);
  return out;
}
