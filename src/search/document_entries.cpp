/*
 * Turns a document's ascending terms and their counts into bytes and back. Encoding reduces the
 * terms to gaps, picks one Rice parameter for the gaps and one for the counts by costing
 * candidates exactly, and sizes the output from those same costs before BitPacker fills it.
 * Decoding reads the fields in the same order through BitReader, so a change of layout on one side
 * needs the same change on the other.
 */
#include "search/document_entries.h"

#include <algorithm>
#include <bit>

#include "search/bit_packer.h"
#include "search/bit_stream.h"
#include "search/varint.h"

namespace vesk::search {
namespace {

// Both put_rice and get_rice require k <= 31, as shifting a 32-bit value by 32 is undefined.
constexpr std::uint32_t kLargestParameter = 31;

// Counts what put_rice would write: x = 9 with k = 2 takes 2 ones, a zero and 2 low bits, 5 in
// all.
std::uint64_t rice_bits(std::span<const std::uint32_t> values, std::uint32_t k) {
  std::uint64_t bits = 0;
  for (std::uint32_t x : values) bits += (x >> k) + 1 + k;
  return bits;
}

// The parameter that codes `values` in the fewest bits, and that many bits: the cost falls then
// rises with k, so a walk from the logarithm of their mean finds it.
std::uint32_t best_parameter(std::span<const std::uint32_t> values, std::uint64_t& cost) {
  cost = 0;
  if (values.empty()) return 0;
  std::uint64_t sum = 0;
  for (std::uint32_t x : values) sum += x;
  // For 3, 5 and 10 the mean is 6 and bit_width(7) - 1 gives k = 2, costing 12 bits; k = 1 costs
  // 14 and k = 3 costs 13, so 2 stays.
  std::uint32_t k =
      std::min(kLargestParameter, static_cast<std::uint32_t>(std::bit_width(sum / values.size() + 1)) - 1);
  cost = rice_bits(values, k);
  while (k > 0 && rice_bits(values, k - 1) < cost) cost = rice_bits(values, --k);
  while (k < kLargestParameter && rice_bits(values, k + 1) < cost) cost = rice_bits(values, ++k);
  return k;
}

}  // namespace

void encode_entries(const DocumentEntries& entries, std::vector<std::uint8_t>& out) {
  std::vector<std::uint32_t> gaps;
  encode_entries(entries.terms, entries.counts, out, gaps);
}

void encode_entries(std::span<const std::uint32_t> terms, std::span<const std::uint32_t> counts,
                    std::vector<std::uint8_t>& out, std::vector<std::uint32_t>& gaps) {
  const std::size_t n = terms.size();
  put_varint(out, static_cast<std::uint32_t>(n));
  if (n == 0) return;
  put_varint(out, terms[0]);
  gaps.resize(n - 1);
  // Terms 5, 6, 9 give gaps 0, 2. A repeated term would wrap round to 0xffffffff, hence the need
  // for distinct ascending terms.
  for (std::size_t j = 1; j < n; ++j) gaps[j - 1] = terms[j] - terms[j - 1] - 1;
  std::uint64_t gap_bits = 0;
  std::uint64_t count_bits = 0;
  const std::uint32_t kg = best_parameter(gaps, gap_bits);
  const std::uint32_t kc = best_parameter(counts, count_bits);
  const std::size_t at = out.size();
  // Room for the parameters, the bits and the packer's last store.
  out.resize(at + 2 + (gap_bits + count_bits) / 8 + 1 + 8);
  out[at] = static_cast<std::uint8_t>(kg);
  out[at + 1] = static_cast<std::uint8_t>(kc);
  // The pointer is taken after the resize, which may move the buffer; out must not grow again
  // until finish().
  BitPacker bits(out.data() + at + 2);
  bits.put_rice(counts[0], kc);
  for (std::size_t j = 1; j < n; ++j) {
    bits.put_rice(gaps[j - 1], kg);
    bits.put_rice(counts[j], kc);
  }
  out.resize(static_cast<std::size_t>(bits.finish() - out.data()));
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
  // The size check above bounds this allocation by the input's length, so a damaged size cannot
  // ask for more.
  entries.terms.resize(size);
  entries.counts.resize(size);
  entries.terms[0] = first;
  if (!bits.get_rice(kc, entries.counts[0])) return fail("a document's entries are damaged");
  std::uint64_t term = first;
  for (std::uint32_t j = 1; j < size; ++j) {
    std::uint32_t gap = 0;
    if (!bits.get_rice(kg, gap) || !bits.get_rice(kc, entries.counts[j]))
      return fail("a document's entries are damaged");
    // Adding in 64 bits lets the next line see a sum past 32 bits, and the 1 keeps decoded terms
    // strictly ascending.
    term += std::uint64_t{gap} + 1;
    if (term > 0xffffffffULL) return fail("a document's entries are damaged");
    entries.terms[j] = static_cast<std::uint32_t>(term);
  }
  // Rejects padding bits that are not zero and whole bytes left over after the last entry.
  if (!bits.align() || bits.next() != end) return fail("a document's entries are damaged");
  return entries;
}

}  // namespace vesk::search
