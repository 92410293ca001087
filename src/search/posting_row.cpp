#include "search/posting_row.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "search/bit_stream.h"
#include "search/varint.h"

namespace vesk::search {
namespace {

constexpr std::size_t kFrameBytes = 12;
constexpr std::size_t kHeaderBytes = 20;

void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t x) { std::memcpy(out.data() + at, &x, 4); }

std::uint32_t get_u32(const std::uint8_t* at) {
  std::uint32_t x = 0;
  std::memcpy(&x, at, 4);
  return x;
}

std::uint32_t float_bits(float x) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &x, 4);
  return bits;
}

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

// A 16-bit check of a block's bytes: the sum of its 64-bit words and the sum of those sums, mixed,
// so that any changed bytes change it but for one case in 65,536 (packed fields leave little that
// damaged bytes could not be read as).
std::uint16_t block_check(const std::uint8_t* at, const std::uint8_t* end) {
  std::uint64_t a = static_cast<std::uint64_t>(end - at);
  std::uint64_t b = 0;
  for (; end - at >= 8; at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, at, 8);
    a += word;
    b += a;
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, at, static_cast<std::size_t>(end - at));
  a += tail;
  b += a;
  return static_cast<std::uint16_t>(mix(a ^ mix(b)) >> 48);
}

constexpr unsigned kMantissaBits = 23;
constexpr std::uint32_t kLargestTop = 511;

// How a block's weights are packed: each weight's top nine bits (sign and exponent) less the
// block's smallest in `top_bits`, then its mantissa without the zeros all of them end in.
struct WeightWidths {
  std::uint32_t lowest_top = 0;
  unsigned top_bits = 0;
  unsigned mantissa_bits = 0;
};

WeightWidths weight_widths(std::span<const Posting> block) {
  std::uint32_t lowest = kLargestTop;
  std::uint32_t highest = 0;
  unsigned trailing = kMantissaBits;
  bool any = false;
  for (const Posting& p : block) {
    const std::uint32_t bits = float_bits(p.weight);
    if (bits == 0) continue;
    any = true;
    lowest = std::min(lowest, bits >> kMantissaBits);
    highest = std::max(highest, bits >> kMantissaBits);
    trailing = std::min(trailing, static_cast<unsigned>(std::countr_zero(bits | (1U << kMantissaBits))));
  }
  if (!any) return {};
  return {lowest, static_cast<unsigned>(std::bit_width(highest - lowest)), kMantissaBits - trailing};
}

}  // namespace

void encode_row(std::span<const Posting> postings, std::vector<std::uint8_t>& out) {
  const std::size_t blocks = (postings.size() + kBlockPostings - 1) / kBlockPostings;
  const std::size_t start = out.size();
  out.resize(start + kFrameBytes + blocks * kHeaderBytes);
  put_u32(out, start, static_cast<std::uint32_t>(postings.size()));
  put_u32(out, start + 4, static_cast<std::uint32_t>(blocks));
  put_u32(out, start + 8, postings.front().doc);
  const std::size_t bodies = out.size();
  std::int64_t previous = -1;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::span<const Posting> block =
        postings.subspan(b * kBlockPostings, std::min(kBlockPostings, postings.size() - b * kBlockPostings));
    float max_weight = 0;
    std::uint32_t max_count = 0;
    std::uint32_t min_length = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t max_gap = 0;
    std::uint32_t shortest = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t longest = 0;
    std::int64_t last = previous;
    for (const Posting& p : block) {
      max_gap = std::max(max_gap, static_cast<std::uint32_t>(static_cast<std::int64_t>(p.doc) - last - 1));
      shortest = std::min(shortest, p.length);
      longest = std::max(longest, p.length);
      if (float_bits(p.weight) != 0) max_weight = std::max(max_weight, p.weight);
      if (p.count > 0) {
        max_count = std::max(max_count, p.count);
        min_length = std::min(min_length, p.length);
      }
      last = p.doc;
    }
    const auto gap_bits = static_cast<unsigned>(std::bit_width(max_gap));
    const auto count_bits = static_cast<unsigned>(std::bit_width(max_count));
    const auto length_bits = static_cast<unsigned>(std::bit_width(longest - shortest));
    const WeightWidths weights = weight_widths(block);
    const unsigned mantissa_shift = kMantissaBits - weights.mantissa_bits;
    const std::size_t body = out.size();
    out.resize(body + 2);
    out.push_back(static_cast<std::uint8_t>(gap_bits));
    out.push_back(static_cast<std::uint8_t>(count_bits));
    out.push_back(static_cast<std::uint8_t>(length_bits));
    out.push_back(static_cast<std::uint8_t>(weights.top_bits));
    out.push_back(static_cast<std::uint8_t>(weights.mantissa_bits));
    put_varint(out, shortest);
    put_varint(out, weights.lowest_top);
    BitWriter bits(out);
    const unsigned posting_bits = gap_bits + count_bits + length_bits + 1;
    for (const Posting& p : block) {
      const std::uint32_t weight = float_bits(p.weight);
      const auto gap = static_cast<std::uint32_t>(static_cast<std::int64_t>(p.doc) - previous - 1);
      const std::uint32_t has_weight = weight != 0 ? 1 : 0;
      // The fields in one write when they fit one, as decoding reads them.
      if (posting_bits <= 56) {
        bits.put_wide(gap | std::uint64_t{p.count} << gap_bits |
                          std::uint64_t{p.length - shortest} << (gap_bits + count_bits) |
                          std::uint64_t{has_weight} << (posting_bits - 1),
                      posting_bits);
      } else {
        bits.put(gap, gap_bits);
        bits.put(p.count, count_bits);
        bits.put(p.length - shortest, length_bits);
        bits.put(has_weight, 1);
      }
      if (weight != 0) {
        bits.put_wide(((weight >> kMantissaBits) - weights.lowest_top) |
                          std::uint64_t{(weight & ((1U << kMantissaBits) - 1)) >> mantissa_shift} << weights.top_bits,
                      weights.top_bits + weights.mantissa_bits);
      }
      previous = p.doc;
    }
    bits.finish();
    const std::uint16_t check = block_check(out.data() + body + 2, out.data() + out.size());
    std::memcpy(out.data() + body, &check, 2);
    const std::size_t header = start + kFrameBytes + b * kHeaderBytes;
    put_u32(out, header, static_cast<std::uint32_t>(previous));
    put_u32(out, header + 4, static_cast<std::uint32_t>(out.size() - bodies));
    std::memcpy(out.data() + header + 8, &max_weight, 4);
    put_u32(out, header + 12, max_count);
    put_u32(out, header + 16, max_count == 0 ? 0 : min_length);
  }
}

Result<RowView> RowView::parse_headers(std::span<const std::uint8_t> bytes, std::size_t& at) {
  if (bytes.size() < kFrameBytes) return fail("a posting row is cut short");
  RowView row;
  row.postings_ = get_u32(bytes.data());
  const std::uint32_t blocks = get_u32(bytes.data() + 4);
  row.first_doc_ = get_u32(bytes.data() + 8);
  if (blocks == 0 || (bytes.size() - kFrameBytes) / kHeaderBytes < blocks ||
      row.postings_ > static_cast<std::uint64_t>(blocks) * kBlockPostings ||
      row.postings_ <= static_cast<std::uint64_t>(blocks - 1) * kBlockPostings) {
    return fail("a posting row has a damaged header");
  }
  row.headers_.resize(blocks);
  const std::uint8_t* p = bytes.data() + kFrameBytes;
  std::uint32_t end = 0;
  for (std::uint32_t b = 0; b < blocks; ++b, p += kHeaderBytes) {
    BlockHeader& h = row.headers_[b];
    h.last_doc = get_u32(p);
    h.end = get_u32(p + 4);
    std::memcpy(&h.max_weight, p + 8, 4);
    h.max_count = get_u32(p + 12);
    h.min_length = get_u32(p + 16);
    if (h.end <= end || (b > 0 && h.last_doc <= row.headers_[b - 1].last_doc) || !(h.max_weight >= 0)) {
      return fail("a posting row has a damaged header");
    }
    end = h.end;
  }
  if (row.first_doc_ > row.headers_[0].last_doc) return fail("a posting row has a damaged header");
  at = kFrameBytes + static_cast<std::size_t>(blocks) * kHeaderBytes;
  return row;
}

Result<RowView> RowView::parse(std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  auto row = parse_headers(bytes, at);
  if (!row) return row;
  row->bodies_ = bytes.subspan(at);
  if (row->bodies_.size() != row->headers_.back().end) return fail("a posting row has a damaged header");
  row->chunk_first_ = {0};
  return row;
}

Result<RowView> RowView::parse_directory(std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  auto row = parse_headers(bytes, at);
  if (!row) return row;
  const std::size_t blocks = row->headers_.size();
  if (bytes.size() - at < 4) return fail("a posting row's directory is damaged");
  const std::uint32_t chunks = get_u32(bytes.data() + at);
  at += 4;
  if (chunks == 0 || chunks > blocks || (bytes.size() - at) / 4 != chunks || (bytes.size() - at) % 4 != 0) {
    return fail("a posting row's directory is damaged");
  }
  row->chunk_first_.resize(chunks);
  for (std::uint32_t c = 0; c < chunks; ++c, at += 4) {
    const std::uint32_t first = get_u32(bytes.data() + at);
    if ((c == 0 && first != 0) || (c > 0 && first <= row->chunk_first_[c - 1]) || first >= blocks) {
      return fail("a posting row's directory is damaged");
    }
    row->chunk_first_[c] = first;
  }
  return row;
}

std::size_t RowView::chunk_of(std::size_t i) const {
  return static_cast<std::size_t>(std::upper_bound(chunk_first_.begin(), chunk_first_.end(), i) -
                                  chunk_first_.begin()) -
         1;
}

std::size_t RowView::chunk_bytes(std::size_t c) const {
  const std::size_t last = c + 1 < chunk_first_.size() ? chunk_first_[c + 1] - 1 : headers_.size() - 1;
  return headers_[last].end - body_start(chunk_first_[c]);
}

bool RowView::decode(std::size_t i, std::span<const std::uint8_t> chunk, BlockPostings& out) const {
  const BlockHeader& h = headers_[i];
  const std::size_t c = chunk_of(i);
  const std::uint32_t base = body_start(chunk_first_[c]);
  if (chunk.size() != chunk_bytes(c)) return false;
  const std::uint8_t* at = chunk.data() + (body_start(i) - base);
  const std::uint8_t* end = chunk.data() + (h.end - base);
  const std::size_t size =
      i + 1 < headers_.size() ? kBlockPostings : postings_ - (headers_.size() - 1) * kBlockPostings;
  if (end - at < 9) return false;
  std::uint16_t check = 0;
  std::memcpy(&check, at, 2);
  at += 2;
  if (block_check(at, end) != check) return false;
  if (at[0] > 32 || at[1] > 32 || at[2] > 32 || at[3] > 9 || at[4] > kMantissaBits) return false;
  const unsigned gap_bits = at[0];
  const unsigned count_bits = at[1];
  const unsigned length_bits = at[2];
  const unsigned top_bits = at[3];
  const unsigned mantissa_bits = at[4];
  const unsigned mantissa_shift = kMantissaBits - mantissa_bits;
  const unsigned weight_bits = top_bits + mantissa_bits;
  at += 5;
  std::uint32_t shortest = 0;
  std::uint32_t lowest_top = 0;
  if (!get_varint(at, end, shortest) || !get_varint(at, end, lowest_top) || lowest_top > kLargestTop) return false;
  BitReader bits(at, end);
  std::int64_t previous = i == 0 ? -1 : static_cast<std::int64_t>(headers_[i - 1].last_doc);
  // A posting's fields are read at once when they fit one read, else one by one.
  const unsigned posting_bits = gap_bits + count_bits + length_bits + 1;
  const auto mask = [](unsigned width) { return (std::uint64_t{1} << width) - 1; };
  for (std::size_t j = 0; j < size; ++j) {
    std::uint32_t gap = 0;
    std::uint32_t count = 0;
    std::uint32_t length = 0;
    std::uint32_t has_weight = 0;
    if (posting_bits <= 56) {
      std::uint64_t all = 0;
      if (!bits.get_wide(posting_bits, all)) return false;
      gap = static_cast<std::uint32_t>(all & mask(gap_bits));
      count = static_cast<std::uint32_t>((all >> gap_bits) & mask(count_bits));
      length = static_cast<std::uint32_t>((all >> (gap_bits + count_bits)) & mask(length_bits));
      has_weight = static_cast<std::uint32_t>(all >> (posting_bits - 1));
    } else if (!bits.get(gap_bits, gap) || !bits.get(count_bits, count) || !bits.get(length_bits, length) ||
               !bits.get(1, has_weight)) {
      return false;
    }
    const std::int64_t doc = previous + 1 + gap;
    const std::uint64_t full_length = std::uint64_t{shortest} + length;
    if (doc > h.last_doc || full_length > 0xffffffffULL) return false;
    // The row's first document is what its neighbours were checked against.
    if (i == 0 && j == 0 && doc != first_doc_) return false;
    if (count > h.max_count || (count > 0 && full_length < h.min_length)) return false;
    out.docs[j] = static_cast<std::uint32_t>(doc);
    out.counts[j] = count;
    out.lengths[j] = static_cast<std::uint32_t>(full_length);
    out.weights[j] = 0;
    if (has_weight != 0) {
      std::uint64_t packed = 0;
      if (!bits.get_wide(weight_bits, packed)) return false;
      const std::uint64_t top = lowest_top + (packed & mask(top_bits));
      const std::uint32_t weight =
          static_cast<std::uint32_t>((top << kMantissaBits) | ((packed >> top_bits) << mantissa_shift));
      if (top > kLargestTop || weight == 0) return false;
      std::memcpy(&out.weights[j], &weight, 4);
      // A weight above the block's largest would make its bound false.
      if (!(out.weights[j] <= h.max_weight)) return false;
    }
    previous = doc;
  }
  if (previous != h.last_doc || !bits.align() || bits.next() != end) return false;
  out.size = size;
  return true;
}

Result<SplitRow> split_row(std::span<const std::uint8_t> row, std::size_t chunk_bytes) {
  auto view = RowView::parse(row);
  if (!view) return forward_error(std::move(view));
  const std::size_t header_bytes = kFrameBytes + view->blocks() * kHeaderBytes;
  const std::span<const std::uint8_t> bodies = row.subspan(header_bytes);
  SplitRow out;
  std::vector<std::uint32_t> firsts;
  std::uint32_t start = 0;
  for (std::size_t b = 0; b < view->blocks(); ++b) {
    const std::uint32_t block_start = b == 0 ? 0 : view->header(b - 1).end;
    if (block_start > start && view->header(b).end - start > chunk_bytes) {
      out.chunks.push_back(bodies.subspan(start, block_start - start));
      start = block_start;
    }
    if (start == block_start) firsts.push_back(static_cast<std::uint32_t>(b));
  }
  out.chunks.push_back(bodies.subspan(start));
  out.directory.assign(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(header_bytes));
  out.directory.resize(header_bytes + 4 + 4 * firsts.size());
  put_u32(out.directory, header_bytes, static_cast<std::uint32_t>(firsts.size()));
  for (std::size_t c = 0; c < firsts.size(); ++c) put_u32(out.directory, header_bytes + 4 + 4 * c, firsts[c]);
  return out;
}

bool decode_row(const RowView& row, std::vector<Posting>& out) {
  BlockPostings block;
  for (std::size_t b = 0; b < row.blocks(); ++b) {
    if (!row.decode(b, block)) return false;
    for (std::size_t j = 0; j < block.size; ++j) {
      out.push_back({block.docs[j], block.counts[j], block.lengths[j], block.weights[j]});
    }
  }
  return true;
}

}  // namespace vesk::search
