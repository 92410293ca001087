// ProgressDisplay: the one-line progress bar of a download, drawn on standard error
// when it is a terminal (checked once, at creation); otherwise it draws nothing.
//
// Thread-safety: one display is driven by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

#include "hub/steady_clock.h"

namespace vesk::hub {

class ProgressDisplay {
 public:
  // A display for `total` bytes labelled `message`, timed by `clock`; draws position
  // 0 at once.
  ProgressDisplay(std::uint64_t total, std::string message, SteadyClock clock = real_steady_now);
  // Same, writing to `fd` when `draw` is true; for tests.
  ProgressDisplay(std::uint64_t total, std::string message, int fd, bool draw, SteadyClock clock = real_steady_now);

  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // Adds `bytes` to the position and redraws, at most 20 times a second on average
  // (burst of 20); positions in between show up in the next drawn line.
  void advance(std::uint64_t bytes);

  // Sets the position to the total and draws the final line at once, ending it with
  // a line feed so that it stays on screen. Later calls do nothing.
  void finish();

  std::uint64_t position() const { return position_; }
  bool finished() const { return finished_; }

 private:
  void draw(SteadyTime now);
  double rate(SteadyTime now) const;
  bool take_draw_token(SteadyTime now);

  SteadyClock clock_;

  std::uint64_t total_;
  std::uint64_t position_ = 0;
  std::string message_;
  SteadyTime started_;
  int fd_;
  bool enabled_;
  bool finished_ = false;
  std::size_t width_;

  // Recent (time, position) samples behind the rate estimate.
  struct Sample {
    SteadyTime time;
    std::uint64_t position;
  };
  std::deque<Sample> samples_;

  double tokens_;
  SteadyTime refilled_;
};

}  // namespace vesk::hub
