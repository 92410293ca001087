#include "search/document_entries.h"

#include <algorithm>
#include <bit>

#include "search/varint.h"

namespace vesk::search {
namespace {

constexpr std::uint32_t kLargestParameter = 31;

class BitWriter {
 public:
  explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  void put(std::uint64_t bits, unsigned count) {
    for (unsigned done = 0; done < count;) {
      const unsigned take = std::min(count - done, 56U);
      held_ |= ((bits >> done) & ((std::uint64_t{1} << take) - 1)) << size_;
      size_ += take;
      done += take;
      while (size_ >= 8) {
        out_.push_back(static_cast<std::uint8_t>(held_));
        held_ >>= 8;
        size_ -= 8;
      }
    }
  }
  void put_rice(std::uint32_t x, std::uint32_t k) {
    for (std::uint32_t q = x >> k; q > 0;) {
      const unsigned ones = q < 32 ? q : 32;
      put((std::uint64_t{1} << ones) - 1, ones);
      q -= ones;
    }
    put(0, 1);
    put(x, k);
  }
  void finish() {
    if (size_ > 0) out_.push_back(static_cast<std::uint8_t>(held_));
  }

 private:
  std::vector<std::uint8_t>& out_;
  std::uint64_t held_ = 0;
  unsigned size_ = 0;
};

class BitReader {
 public:
  BitReader(const std::uint8_t* at, const std::uint8_t* end) : at_(at), end_(end) {}
  bool bit(std::uint32_t& b) {
    if (at_ == end_) return false;
    b = (*at_ >> used_) & 1U;
    if (++used_ == 8) {
      used_ = 0;
      ++at_;
    }
    return true;
  }
  // False when the bits run out or the value passes 32 bits.
  bool rice(std::uint32_t k, std::uint32_t& x) {
    std::uint64_t q = 0;
    for (std::uint32_t b = 1;;) {
      if (!bit(b)) return false;
      if (b == 0) break;
      if (++q > (0xffffffffULL >> k)) return false;
    }
    std::uint64_t low = 0;
    for (std::uint32_t i = 0; i < k; ++i) {
      std::uint32_t b = 0;
      if (!bit(b)) return false;
      low |= std::uint64_t{b} << i;
    }
    const std::uint64_t value = (q << k) | low;
    if (value > 0xffffffffULL) return false;
    x = static_cast<std::uint32_t>(value);
    return true;
  }
  // True when every bit was read but the zeros padding the last byte.
  bool at_end() const { return at_ == end_ || (at_ + 1 == end_ && (*at_ >> used_) == 0 && used_ > 0); }

 private:
  const std::uint8_t* at_;
  const std::uint8_t* end_;
  unsigned used_ = 0;
};

std::uint64_t rice_bits(std::span<const std::uint32_t> values, std::uint32_t k) {
  std::uint64_t bits = 0;
  for (std::uint32_t x : values) bits += (x >> k) + 1 + k;
  return bits;
}

// The parameter that codes `values` in the fewest bits: the cost falls then rises with k, so a walk
// from the logarithm of their mean finds it.
std::uint32_t best_parameter(std::span<const std::uint32_t> values) {
  if (values.empty()) return 0;
  std::uint64_t sum = 0;
  for (std::uint32_t x : values) sum += x;
  std::uint32_t k =
      std::min(kLargestParameter, static_cast<std::uint32_t>(std::bit_width(sum / values.size() + 1)) - 1);
  std::uint64_t cost = rice_bits(values, k);
  while (k > 0 && rice_bits(values, k - 1) < cost) cost = rice_bits(values, --k);
  while (k < kLargestParameter && rice_bits(values, k + 1) < cost) cost = rice_bits(values, ++k);
  return k;
}

}  // namespace

void encode_entries(const DocumentEntries& entries, std::vector<std::uint8_t>& out) {
  const std::size_t n = entries.terms.size();
  put_varint(out, static_cast<std::uint32_t>(n));
  if (n == 0) return;
  put_varint(out, entries.terms[0]);
  std::vector<std::uint32_t> gaps(n - 1);
  for (std::size_t j = 1; j < n; ++j) gaps[j - 1] = entries.terms[j] - entries.terms[j - 1] - 1;
  const std::uint32_t kg = best_parameter(gaps);
  const std::uint32_t kc = best_parameter(entries.counts);
  out.push_back(static_cast<std::uint8_t>(kg));
  out.push_back(static_cast<std::uint8_t>(kc));
  BitWriter bits(out);
  bits.put_rice(entries.counts[0], kc);
  for (std::size_t j = 1; j < n; ++j) {
    bits.put_rice(gaps[j - 1], kg);
    bits.put_rice(entries.counts[j], kc);
  }
  bits.finish();
}

Result<DocumentEntries> decode_entries(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* at = bytes.data();
  const std::uint8_t* end = at + bytes.size();
  std::uint32_t size = 0;
  if (!get_varint(at, end, size)) return fail("a document's entries are damaged");
  DocumentEntries entries;
  if (size == 0) {
    if (at != end) return fail("a document's entries are damaged");
    return entries;
  }
  std::uint32_t first = 0;
  // Each entry takes at least two bits.
  if (size > 4 * bytes.size() + 1 || !get_varint(at, end, first) || end - at < 2 || at[0] > kLargestParameter ||
      at[1] > kLargestParameter) {
    return fail("a document's entries are damaged");
  }
  const std::uint32_t kg = at[0];
  const std::uint32_t kc = at[1];
  BitReader bits(at + 2, end);
  entries.terms.resize(size);
  entries.counts.resize(size);
  entries.terms[0] = first;
  if (!bits.rice(kc, entries.counts[0])) return fail("a document's entries are damaged");
  std::uint64_t term = first;
  for (std::uint32_t j = 1; j < size; ++j) {
    std::uint32_t gap = 0;
    if (!bits.rice(kg, gap) || !bits.rice(kc, entries.counts[j])) return fail("a document's entries are damaged");
    term += std::uint64_t{gap} + 1;
    if (term > 0xffffffffULL) return fail("a document's entries are damaged");
    entries.terms[j] = static_cast<std::uint32_t>(term);
  }
  if (!bits.at_end()) return fail("a document's entries are damaged");
  return entries;
}

}  // namespace vesk::search
