#include "scoring/token_windows.h"

#include <algorithm>

namespace vesk {

std::vector<TokenWindow> plan_windows(const std::vector<bool>& cut_before, size_t capacity,
                                      const WindowOptions& options) {
  const size_t n = cut_before.empty() ? 0 : cut_before.size() - 1;
  auto cut = [&](size_t k) { return k == 0 || k > n || cut_before[k]; };
  const size_t max_windows = std::max<size_t>(options.max_windows, 1);
  const size_t overlap = std::min(options.overlap, capacity / 2);
  std::vector<TokenWindow> windows;
  if (capacity == 0) {
    windows.push_back(TokenWindow{0, 0});
    return windows;
  }
  size_t start = 0;
  while (true) {
    if (n - start <= capacity) {
      // Where the ids stop inside a word, that word is left to the part not planned.
      size_t end = n;
      while (end > start + 1 && !cut(end)) --end;
      windows.push_back(TokenWindow{start, cut(end) ? end - start : n - start});
      break;
    }
    size_t end = start + capacity;
    while (end > start && !cut(end)) --end;
    if (end == start) end = start + capacity;  // one word fills the window: cut inside it
    windows.push_back(TokenWindow{start, end - start});
    if (windows.size() == max_windows) break;
    // The next window starts at the latest cut that keeps the overlap, and after this start.
    size_t next = end > start + overlap ? end - overlap : start + 1;
    next = std::max(next, start + 1);
    size_t back = next;
    while (back > start + 1 && !cut(back)) --back;
    if (cut(back)) {
      next = back;
    } else {
      while (next < end && !cut(next)) ++next;
    }
    start = next;
  }
  return windows;
}

}  // namespace vesk
