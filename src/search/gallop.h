// Galloping search over ascending last documents of a list's blocks.
//
// Thread-safety: a pure function; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk::search {

// The first block i in [from, n) with last_doc(i) >= target, or n if none; last_doc must not
// decrease. The next block is the usual answer; a longer jump gallops ahead, then searches the
// last step, so a jump costs the logarithm of its length.
template <typename LastDoc>
std::size_t gallop(std::size_t n, std::size_t from, std::uint32_t target, const LastDoc& last_doc) {
  if (from >= n || last_doc(from) >= target) return from;
  std::size_t low = from + 1;
  std::size_t step = 1;
  while (low + step < n && last_doc(low + step - 1) < target) {
    low += step;
    step *= 2;
  }
  std::size_t high = low + step < n ? low + step : n;
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (last_doc(mid) < target) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

}  // namespace vesk::search
