// Unsigned LEB128 varints of 32-bit values.
//
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk::search {

inline void put_varint(std::vector<std::uint8_t>& out, std::uint32_t x) {
  while (x >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(x | 0x80));
    x >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(x));
}

// The most bytes a varint of a 32-bit value takes.
inline constexpr std::size_t kMaxVarintBytes = 5;

// Writes the varint of x at `at` (room for kMaxVarintBytes); gives the byte after it.
inline std::uint8_t* put_varint(std::uint8_t* at, std::uint32_t x) {
  while (x >= 0x80) {
    *at++ = static_cast<std::uint8_t>(x | 0x80);
    x >>= 7;
  }
  *at++ = static_cast<std::uint8_t>(x);
  return at;
}

// Reads one varint at `at` (moved past it) from bytes [at, end). False, with `at` unspecified,
// when the bytes end first or the value does not fit 32 bits.
inline bool get_varint(const std::uint8_t*& at, const std::uint8_t* end, std::uint32_t& x) {
  std::uint32_t value = 0;
  for (int shift = 0; shift < 35; shift += 7) {
    if (at == end) return false;
    const std::uint8_t byte = *at++;
    if (shift == 28 && byte > 0x0f) return false;
    value |= static_cast<std::uint32_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      x = value;
      return true;
    }
  }
  return false;
}

}  // namespace vesk::search
