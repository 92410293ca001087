// BitWriter appends fields of bits to bytes, least significant bit first; BitReader reads them
// back from a range of bytes and fails past its end. Both also code Rice values: x >> k in unary
// (ones ended by a zero), then the k low bits of x.
//
// Thread-safety: values; a reader reads bytes it does not own.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace vesk::search {

class BitWriter {
 public:
  explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  // Appends the `count` (at most 32) low bits of `bits`.
  void put(std::uint32_t bits, unsigned count) { put_wide(bits, count); }
  // Appends the `count` (at most 56) low bits of `bits`.
  void put_wide(std::uint64_t bits, unsigned count) {
    held_ |= (bits & ((std::uint64_t{1} << count) - 1)) << size_;
    size_ += count;
    while (size_ >= 8) {
      out_.push_back(static_cast<std::uint8_t>(held_));
      held_ >>= 8;
      size_ -= 8;
    }
  }
  // Requires k <= 31.
  void put_rice(std::uint32_t x, unsigned k) {
    for (std::uint32_t q = x >> k; q > 0;) {
      const unsigned ones = q < 32 ? q : 32;
      put(ones == 32 ? 0xffffffffU : (1U << ones) - 1, ones);
      q -= ones;
    }
    put(0, 1);
    put(x, k);
  }
  // Writes the last bits, padded with zeros to a byte.
  void finish() {
    if (size_ > 0) out_.push_back(static_cast<std::uint8_t>(held_));
    held_ = 0;
    size_ = 0;
  }

 private:
  std::vector<std::uint8_t>& out_;
  std::uint64_t held_ = 0;
  unsigned size_ = 0;
};

class BitReader {
 public:
  BitReader(const std::uint8_t* at, const std::uint8_t* end) : at_(at), end_(end) {}

  // The next `count` (at most 32) bits; false past the end.
  bool get(unsigned count, std::uint32_t& x) {
    std::uint64_t wide = 0;
    if (!get_wide(count, wide)) return false;
    x = static_cast<std::uint32_t>(wide);
    return true;
  }
  // The next `count` (at most 56) bits; false past the end.
  bool get_wide(unsigned count, std::uint64_t& x) {
    if (size_ < count) {
      if (end_ - at_ >= 8) {
        // As many whole bytes as fit beside the bits held, from one load.
        std::uint64_t word = 0;
        std::memcpy(&word, at_, 8);
        const unsigned take = (63 - size_) / 8;
        held_ |= (word & ((std::uint64_t{1} << (8 * take)) - 1)) << size_;
        at_ += take;
        size_ += 8 * take;
      } else {
        while (size_ < count) {
          if (at_ == end_) return false;
          held_ |= static_cast<std::uint64_t>(*at_++) << size_;
          size_ += 8;
        }
      }
    }
    x = held_ & ((std::uint64_t{1} << count) - 1);
    held_ >>= count;
    size_ -= count;
    return true;
  }
  // Requires k <= 31; false past the end or when the value passes 32 bits.
  bool get_rice(unsigned k, std::uint32_t& x) {
    std::uint64_t q = 0;
    for (std::uint32_t bit = 1;;) {
      if (!get(1, bit)) return false;
      if (bit == 0) break;
      if (++q > (0xffffffffULL >> k)) return false;
    }
    std::uint32_t low = 0;
    if (!get(k, low)) return false;
    const std::uint64_t value = (q << k) | low;
    if (value > 0xffffffffULL) return false;
    x = static_cast<std::uint32_t>(value);
    return true;
  }
  // Skips the zeros that pad the last byte read: false when they are not zeros. The next byte
  // is then next().
  bool align() {
    const unsigned partial = size_ % 8;
    const bool zeros = (held_ & ((std::uint64_t{1} << partial) - 1)) == 0;
    // Whole bytes read ahead are given back.
    at_ -= size_ / 8;
    held_ = 0;
    size_ = 0;
    return zeros;
  }
  const std::uint8_t* next() const { return at_; }

 private:
  const std::uint8_t* at_;
  const std::uint8_t* end_;
  std::uint64_t held_ = 0;
  unsigned size_ = 0;
};

}  // namespace vesk::search
