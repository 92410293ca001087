#include "hub/progress_line.h"

#include <cmath>
#include <cstdio>

namespace vesk::hub {
namespace {

constexpr std::string_view BAR_DONE = "\u2588";
constexpr std::string_view BAR_TODO = "\u2591";

// Terminal columns taken by `text`: one per code point (no wide characters expected).
std::size_t columns(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string two_digits(std::int64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02lld", static_cast<long long>(v));
  return buf;
}

}  // namespace

std::string format_bytes(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* UNITS[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  int unit = 0;
  long double scale = 1024;
  while (unit < 5 && static_cast<long double>(bytes) >= scale * 1024) {
    scale *= 1024;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2Lf %s", static_cast<long double>(bytes) / scale, UNITS[unit]);
  return buf;
}

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  std::int64_t total = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (total < 0) total = 0;
  std::int64_t days = total / 86400;
  std::int64_t rest = total % 86400;
  std::string hms = two_digits(rest / 3600) + ":" + two_digits(rest / 60 % 60) + ":" + two_digits(rest % 60);
  return days > 0 ? std::to_string(days) + "d " + hms : hms;
}

std::string format_eta(std::chrono::seconds remaining) {
  std::int64_t s = remaining.count() < 0 ? 0 : remaining.count();
  struct Unit {
    std::int64_t seconds;
    char letter;
  };
  static constexpr Unit UNITS[] = {{31536000, 'y'}, {604800, 'w'}, {86400, 'd'}, {3600, 'h'}, {60, 'm'}};
  for (const Unit& u : UNITS) {
    if (s >= u.seconds) return std::to_string(s / u.seconds) + u.letter;
  }
  return std::to_string(s) + "s";
}

std::string render_progress_line(const ProgressState& state, std::size_t width) {
  std::chrono::seconds eta{0};
  if (state.bytes_per_second > 0 && state.position < state.total) {
    double seconds = static_cast<double>(state.total - state.position) / state.bytes_per_second;
    eta = std::chrono::seconds(seconds >= 9e18 ? INT64_MAX : static_cast<std::int64_t>(seconds));
  }
  std::uint64_t rate =
      state.bytes_per_second >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(state.bytes_per_second);
  std::string head = std::string(state.message) + " [" + format_elapsed(state.elapsed) + "] [";
  std::string tail = "] " + format_bytes(state.position) + "/" + format_bytes(state.total) + " " + format_bytes(rate) +
                     "/s (" + format_eta(eta) + ")";
  std::size_t used = columns(head) + columns(tail);
  std::size_t bar = width > used ? width - used : 0;
  double fraction = state.total == 0 ? 1.0 : static_cast<double>(state.position) / static_cast<double>(state.total);
  if (fraction > 1) fraction = 1;
  auto done = static_cast<std::size_t>(std::floor(fraction * static_cast<double>(bar)));
  if (done > bar) done = bar;
  std::string line = head;
  line.reserve(head.size() + bar * 3 + tail.size());
  for (std::size_t i = 0; i < bar; ++i) line.append(i < done ? BAR_DONE : BAR_TODO);
  line += tail;
  return line;
}

}  // namespace vesk::hub
