#include "hub/progress_line.h"

#include <algorithm>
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

// The narrowest bar worth drawing, and the narrowest a name is cut to before fields go.
constexpr std::size_t MIN_BAR = 10;
constexpr std::size_t MIN_NAME = 12;

// `text` in at most `width` columns: whole when it fits, else "…" and its last columns
// (the end of a file name says most).
std::string shorten(std::string_view text, std::size_t width) {
  if (columns(text) <= width) return std::string(text);
  if (width == 0) return {};
  std::size_t keep = width - 1;
  std::size_t start = text.size();
  while (keep > 0 && start > 0) {
    --start;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    --keep;
  }
  return "\u2026" + std::string(text.substr(start));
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
  const std::string elapsed = " [" + format_elapsed(state.elapsed) + "]";
  const std::string sizes = format_bytes(state.position) + "/" + format_bytes(state.total);
  const std::string speed = " " + format_bytes(rate) + "/s";
  const std::string remaining = " (" + format_eta(eta) + ")";

  // The full line while it fits with a bar of MIN_BAR cells; then the name shrinks (to
  // MIN_NAME columns), then fields go: the time left, the rate, the elapsed time, the bar.
  struct Layout {
    bool elapsed, bar, speed, remaining;
  };
  static constexpr Layout LAYOUTS[] = {{true, true, true, true},
                                       {true, true, true, false},
                                       {true, true, false, false},
                                       {false, true, false, false},
                                       {false, false, false, false}};
  const std::size_t name_columns = columns(state.message);
  for (const Layout& layout : LAYOUTS) {
    const std::string head = (layout.elapsed ? elapsed : std::string()) + (layout.bar ? " [" : " ");
    const std::string tail =
        (layout.bar ? "] " : "") + sizes + (layout.speed ? speed : "") + (layout.remaining ? remaining : "");
    const std::size_t fixed = columns(head) + columns(tail) + (layout.bar ? MIN_BAR : 0);
    if (fixed + std::min(name_columns, MIN_NAME) > width) continue;
    std::string line = shorten(state.message, width - fixed);
    const std::size_t bar = layout.bar ? width - columns(line) - columns(head) - columns(tail) : 0;
    line += head;
    double fraction = state.total == 0 ? 1.0 : static_cast<double>(state.position) / static_cast<double>(state.total);
    if (fraction > 1) fraction = 1;
    auto done = static_cast<std::size_t>(std::floor(fraction * static_cast<double>(bar)));
    if (done > bar) done = bar;
    for (std::size_t i = 0; i < bar; ++i) line.append(i < done ? BAR_DONE : BAR_TODO);
    line += tail;
    return line;
  }
  // Not even the sizes fit beside a short name: the name alone, cut to the width.
  return shorten(state.message, width);
}

}  // namespace vesk::hub
