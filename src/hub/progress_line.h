// Rendering of one download progress line:
//   "{msg} [{elapsed_precise}] [{wide_bar}] {bytes}/{total_bytes} {bytes_per_sec} ({eta})"
//
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::hub {

struct ProgressState {
  std::string_view message;
  std::uint64_t position = 0;
  std::uint64_t total = 0;
  std::chrono::nanoseconds elapsed{0};
  double bytes_per_second = 0;  // 0 when no rate is known yet
};

// "512 B" below 1024; otherwise two decimals and the largest binary unit not above
// the value ("1.50 KiB", "86.66 MiB", up to EiB).
std::string format_bytes(std::uint64_t bytes);

// "00:01:05"; from one day on "1d 00:01:05".
std::string format_elapsed(std::chrono::nanoseconds elapsed);

// Whole number and one unit letter: "45s", "3m", "2h", "4d", "2w", "1y". The unit is
// the largest one the duration reaches (seconds below a minute); the number is rounded down.
std::string format_eta(std::chrono::seconds remaining);

// The whole line in at most `width` columns (a terminal line). The bar takes the
// columns left over; when it would get fewer than ten, the name is shortened ("…" and its
// end, down to twelve columns), then the time left, the rate, the elapsed time and the
// bar are dropped in that order, and at last the name alone is cut to the width. A partly
// done cell is drawn as not done.
std::string render_progress_line(const ProgressState& state, std::size_t width);

}  // namespace vesk::hub
