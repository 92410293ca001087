// BitPacker writes fields of bits into room made beforehand, least significant bit first, the
// same bytes as BitWriter (bit_stream.h) gives for the same fields, eight bytes a store instead of
// a byte a step. The room must extend 8 bytes past the last byte the fields fill: each store writes
// whole words, the bytes past the fields as zeros.
//
// Thread-safety: a value; it writes bytes it does not own.
#pragma once

#include <cstdint>
#include <cstring>

namespace vesk::search {

class BitPacker {
 public:
  explicit BitPacker(std::uint8_t* at) : at_(at) {}

  // Appends the `count` (at most 56) low bits of `bits`.
  void put(std::uint64_t bits, unsigned count) {
    held_ |= (bits & ((std::uint64_t{1} << count) - 1)) << size_;
    size_ += count;
    std::memcpy(at_, &held_, 8);
    const unsigned bytes = size_ >> 3;
    at_ += bytes;
    // At most 63 bits are held, so the shift stays below 64.
    held_ >>= 8 * bytes;
    size_ &= 7;
  }
  // Appends x as a Rice value of parameter k (k <= 31): x >> k ones, a zero, then x's k low bits.
  void put_rice(std::uint32_t x, unsigned k) {
    std::uint32_t q = x >> k;
    if (std::uint64_t{q} + 1 + k <= 56) {
      put(((std::uint64_t{1} << q) - 1) | (std::uint64_t{x} << (q + 1) & ((std::uint64_t{1} << (q + 1 + k)) - 1)),
          q + 1 + k);
      return;
    }
    for (; q > 0;) {
      const unsigned ones = q < 32 ? q : 32;
      put((std::uint64_t{1} << ones) - 1, ones);
      q -= ones;
    }
    put(0, 1);
    put(x, k);
  }
  // The end of the fields once the last bits are padded to a byte (nothing more is written).
  std::uint8_t* finish() const { return at_ + (size_ > 0 ? 1 : 0); }

 private:
  std::uint8_t* at_;
  std::uint64_t held_ = 0;
  unsigned size_ = 0;
};

}  // namespace vesk::search
