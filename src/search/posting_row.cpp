#include "search/posting_row.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "search/bit_packer.h"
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

std::uint64_t get_u64(const std::uint8_t* at) {
  std::uint64_t x = 0;
  std::memcpy(&x, at, 8);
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
//
// The words are summed in four lanes, word k in lane k % 4: over m rounds of four, lane l's sum
// s_l and the sum t_l of its sums after each round give the first 4m words' sum of sums as
// 4m n + 4 (t_0 + t_1 + t_2 + t_3) - (s_1 + 2 s_2 + 3 s_3), n the byte count the sums start
// from; the lanes' short chains run side by side.
std::uint16_t block_check(const std::uint8_t* at, const std::uint8_t* end) {
  const auto n = static_cast<std::uint64_t>(end - at);
  std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  std::uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0;
  std::uint64_t rounds = 0;
  for (; end - at >= 32; at += 32, ++rounds) {
    s0 += get_u64(at);
    s1 += get_u64(at + 8);
    s2 += get_u64(at + 16);
    s3 += get_u64(at + 24);
    t0 += s0;
    t1 += s1;
    t2 += s2;
    t3 += s3;
  }
  std::uint64_t a = n + s0 + s1 + s2 + s3;
  std::uint64_t b = 4 * rounds * n + 4 * (t0 + t1 + t2 + t3) - (s1 + 2 * s2 + 3 * s3);
  for (; end - at >= 8; at += 8) {
    a += get_u64(at);
    b += a;
  }
  std::uint64_t tail = 0;
  if (at != end) std::memcpy(&tail, at, static_cast<std::size_t>(end - at));
  a += tail;
  b += a;
  return static_cast<std::uint16_t>(mix(a ^ mix(b)) >> 48);
}

constexpr unsigned kMantissaBits = 23;
constexpr std::uint32_t kLargestTop = 511;

// A body's packed widths, as its first bytes give them.
struct BlockFields {
  unsigned gap_bits = 0;
  unsigned count_bits = 0;
  unsigned length_bits = 0;
  unsigned top_bits = 0;
  unsigned mantissa_bits = 0;
  std::uint32_t lowest_top = 0;
};

// What unpacking saw, for the checks of a whole block at once.
struct BlockChecks {
  std::uint64_t bits_used = 0;
  // The bits after the last field up to a byte.
  std::uint64_t padding = 0;
  std::uint64_t last_doc = 0;
  // A weight of zero bits or with a top past nine bits.
  bool bad_weight = false;
};

// Reads bits at any offset of [begin, begin + bytes); past the end (only when kNearEnd) they read
// as zeros.
template <bool kNearEnd>
std::uint64_t bits_at(const std::uint8_t* begin, std::uint64_t bytes, std::uint64_t pos) {
  const std::uint64_t byte = pos >> 3;
  std::uint64_t word = 0;
  if (!kNearEnd || byte + 8 <= bytes) {
    std::memcpy(&word, begin + byte, 8);
  } else if (byte < bytes) {
    std::memcpy(&word, begin + byte, static_cast<std::size_t>(bytes - byte));
  }
  return word >> (pos & 7);
}

constexpr std::uint64_t low_bits(unsigned width) { return (std::uint64_t{1} << width) - 1; }

// How a posting's bits are read: kOneRead when its fields and weight fit one read (at least 57
// bits), kFieldsRead when its fields do, kFieldByField otherwise.
enum class Reads { kOneRead, kFieldsRead, kFieldByField };

// The bytes a posting's reads can reach past its first bit's byte, at most.
constexpr std::uint64_t kPostingReach = 32;

// Unpacks `size` postings from the bits at [at, end) into `out`, the first document `next` or
// later, the lengths less the shortest. Nothing is refused here and every read stays in the bytes:
// what the decoder must refuse is in the returned checks and in `out`. kCheckWeights is false only
// when no weight of the block can have zero bits or a top past nine bits.
template <Reads kReads, bool kCheckWeights>
BlockChecks unpack_postings(const BlockFields& f, const std::uint8_t* at, const std::uint8_t* end,
                            std::uint64_t next, std::size_t size, BlockPostings& out) {
  const auto bytes = static_cast<std::uint64_t>(end - at);
  const unsigned posting_bits = f.gap_bits + f.count_bits + f.length_bits + 1;
  const unsigned weight_bits = f.top_bits + f.mantissa_bits;
  const unsigned mantissa_shift = kMantissaBits - f.mantissa_bits;
  const unsigned length_shift = f.gap_bits + f.count_bits;
  const std::uint64_t gap_mask = low_bits(f.gap_bits);
  const std::uint64_t count_mask = low_bits(f.count_bits);
  const std::uint64_t length_mask = low_bits(f.length_bits);
  // Used only when the fields fit one read.
  const std::uint64_t has_weight_bit = posting_bits <= 57 ? std::uint64_t{1} << (posting_bits - 1) : 0;
  const std::uint64_t top_mask = low_bits(f.top_bits);
  const std::uint64_t weight_mask = low_bits(weight_bits);
  const std::uint64_t lowest = std::uint64_t{f.lowest_top} << kMantissaBits;
  std::uint64_t pos = 0;
  std::uint64_t doc = next;
  std::uint64_t bad_weight = 0;
  const auto unpack = [&]<bool kNearEnd>(std::size_t j) {
    const std::uint64_t word = bits_at<kNearEnd>(at, bytes, pos);
    std::uint64_t count = 0;
    std::uint64_t length = 0;
    bool has_weight = false;
    if constexpr (kReads == Reads::kFieldByField) {
      count = bits_at<kNearEnd>(at, bytes, pos + f.gap_bits) & count_mask;
      length = bits_at<kNearEnd>(at, bytes, pos + length_shift) & length_mask;
      has_weight = (bits_at<kNearEnd>(at, bytes, pos + posting_bits - 1) & 1) != 0;
    } else {
      count = (word >> f.gap_bits) & count_mask;
      length = (word >> length_shift) & length_mask;
      has_weight = (word & has_weight_bit) != 0;
    }
    doc += word & gap_mask;
    out.docs[j] = static_cast<std::uint32_t>(doc);
    out.counts[j] = static_cast<std::uint32_t>(count);
    out.lengths[j] = static_cast<std::uint32_t>(length);
    doc += 1;
    pos += posting_bits;
    std::uint32_t kept = 0;
    // Most postings of a block share whether they have a weight: a branch keeps the reads' chain
    // short.
    if (has_weight) {
      std::uint64_t packed = 0;
      if constexpr (kReads == Reads::kOneRead) {
        packed = (word >> posting_bits) & weight_mask;
      } else {
        packed = bits_at<kNearEnd>(at, bytes, pos) & weight_mask;
      }
      pos += weight_bits;
      const std::uint64_t weight =
          (lowest + ((packed & top_mask) << kMantissaBits)) | ((packed >> f.top_bits) << mantissa_shift);
      // Zero bits, or a top past nine bits, when weight - 1 wraps or passes 32 bits.
      if constexpr (kCheckWeights) bad_weight |= static_cast<std::uint64_t>(weight - 1 >= 0xffffffffULL);
      kept = static_cast<std::uint32_t>(weight);
    }
    std::memcpy(&out.weights[j], &kept, 4);
  };
  std::size_t j = 0;
  if (bytes >= kPostingReach) {
    // Reads from bits before this one stay in the bytes.
    const std::uint64_t far_bits = 8 * (bytes - kPostingReach);
    for (; j < size && pos <= far_bits; ++j) unpack.template operator()<false>(j);
  }
  for (; j < size; ++j) unpack.template operator()<true>(j);
  BlockChecks checks;
  checks.bits_used = pos;
  checks.padding = bits_at<true>(at, bytes, pos) & low_bits((8 - pos % 8) % 8);
  checks.last_doc = doc - 1;
  checks.bad_weight = bad_weight != 0;
  return checks;
}

template <Reads kReads>
BlockChecks unpack_postings(const BlockFields& f, const std::uint8_t* at, const std::uint8_t* end,
                            std::uint64_t next, std::size_t size, BlockPostings& out) {
  // A top is the lowest plus at most the mask; with a lowest above 0 no weight's bits are zero.
  if (f.lowest_top > 0 && f.lowest_top + low_bits(f.top_bits) <= kLargestTop) {
    return unpack_postings<kReads, false>(f, at, end, next, size, out);
  }
  return unpack_postings<kReads, true>(f, at, end, next, size, out);
}

BlockChecks unpack_block(const BlockFields& f, const std::uint8_t* at, const std::uint8_t* end, std::uint64_t next,
                         std::size_t size, BlockPostings& out) {
  const unsigned posting_bits = f.gap_bits + f.count_bits + f.length_bits + 1;
  if (posting_bits + f.top_bits + f.mantissa_bits <= 57) {
    return unpack_postings<Reads::kOneRead>(f, at, end, next, size, out);
  }
  if (posting_bits <= 57) return unpack_postings<Reads::kFieldsRead>(f, at, end, next, size, out);
  return unpack_postings<Reads::kFieldByField>(f, at, end, next, size, out);
}

// Adds the block's shortest to the first `size` lengths of `out`; true when those postings then
// keep the header's bounds: counts at most its largest, lengths of the postings with a count at
// least its shortest, weights at most its largest (absent ones are 0), lengths within 32 bits.
template <std::size_t kSize>
bool add_shortest_within_bounds(BlockPostings& out, std::size_t size, const BlockHeader& h, std::uint32_t shortest) {
  const std::size_t n = kSize != 0 ? kSize : size;
  const std::uint32_t max_count = h.max_count;
  const std::uint32_t min_length = h.min_length;
  const float max_weight = h.max_weight;
  // One pass without branches, which compilers turn into vector compares.
  unsigned bad = 0;
  for (std::size_t j = 0; j < n; ++j) {
    // Past 32 bits the sum wraps to below the shortest.
    out.lengths[j] += shortest;
    bad |= static_cast<unsigned>(out.counts[j] > max_count) |
           (static_cast<unsigned>(out.counts[j] > 0) & static_cast<unsigned>(out.lengths[j] < min_length)) |
           static_cast<unsigned>(out.lengths[j] < shortest) | static_cast<unsigned>(!(out.weights[j] <= max_weight));
  }
  return bad == 0;
}

}  // namespace

std::uint16_t body_check(std::span<const std::uint8_t> bytes) {
  return block_check(bytes.data(), bytes.data() + bytes.size());
}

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
    // The weights are packed as each one's top nine bits (sign and exponent) less the block's
    // lowest, then its mantissa without the low zeros all of them share.
    std::uint32_t lowest_top = kLargestTop;
    std::uint32_t highest_top = 0;
    unsigned trailing = kMantissaBits;
    std::size_t weighted = 0;
    std::int64_t last = previous;
    for (const Posting& p : block) {
      max_gap = std::max(max_gap, static_cast<std::uint32_t>(static_cast<std::int64_t>(p.doc) - last - 1));
      shortest = std::min(shortest, p.length);
      longest = std::max(longest, p.length);
      const std::uint32_t weight = float_bits(p.weight);
      if (weight != 0) {
        max_weight = std::max(max_weight, p.weight);
        lowest_top = std::min(lowest_top, weight >> kMantissaBits);
        highest_top = std::max(highest_top, weight >> kMantissaBits);
        trailing = std::min(trailing, static_cast<unsigned>(std::countr_zero(weight | (1U << kMantissaBits))));
        ++weighted;
      }
      if (p.count > 0) {
        max_count = std::max(max_count, p.count);
        min_length = std::min(min_length, p.length);
      }
      last = p.doc;
    }
    if (weighted == 0) lowest_top = 0;
    const unsigned top_bits = weighted == 0 ? 0 : static_cast<unsigned>(std::bit_width(highest_top - lowest_top));
    const unsigned mantissa_bits = weighted == 0 ? 0 : kMantissaBits - trailing;
    const auto gap_bits = static_cast<unsigned>(std::bit_width(max_gap));
    const auto count_bits = static_cast<unsigned>(std::bit_width(max_count));
    const auto length_bits = static_cast<unsigned>(std::bit_width(longest - shortest));
    const unsigned mantissa_shift = kMantissaBits - mantissa_bits;
    const unsigned posting_bits = gap_bits + count_bits + length_bits + 1;
    const std::uint64_t field_bits =
        std::uint64_t{posting_bits} * block.size() + std::uint64_t{top_bits + mantissa_bits} * weighted;
    // Room for the check, the widths, two varints, the fields and the packer's last store.
    const std::size_t body = out.size();
    out.resize(body + 2 + 5 + 2 * kMaxVarintBytes + field_bits / 8 + 1 + 8);
    std::uint8_t* at = out.data() + body + 2;
    *at++ = static_cast<std::uint8_t>(gap_bits);
    *at++ = static_cast<std::uint8_t>(count_bits);
    *at++ = static_cast<std::uint8_t>(length_bits);
    *at++ = static_cast<std::uint8_t>(top_bits);
    *at++ = static_cast<std::uint8_t>(mantissa_bits);
    at = put_varint(at, shortest);
    at = put_varint(at, lowest_top);
    BitPacker bits(at);
    for (const Posting& p : block) {
      const std::uint32_t weight = float_bits(p.weight);
      const auto gap = static_cast<std::uint32_t>(static_cast<std::int64_t>(p.doc) - previous - 1);
      const std::uint32_t has_weight = weight != 0 ? 1 : 0;
      // The fields in one write when they fit one, as decoding reads them.
      if (posting_bits <= 56) {
        bits.put(gap | std::uint64_t{p.count} << gap_bits |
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
        bits.put(((weight >> kMantissaBits) - lowest_top) |
                     std::uint64_t{(weight & ((1U << kMantissaBits) - 1)) >> mantissa_shift} << top_bits,
                 top_bits + mantissa_bits);
      }
      previous = p.doc;
    }
    out.resize(static_cast<std::size_t>(bits.finish() - out.data()));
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
  at += 5;
  std::uint32_t shortest = 0;
  std::uint32_t lowest_top = 0;
  if (!get_varint(at, end, shortest) || !get_varint(at, end, lowest_top) || lowest_top > kLargestTop) return false;
  // The first document is the gap past the previous block's last.
  const std::uint64_t next = i == 0 ? 0 : std::uint64_t{headers_[i - 1].last_doc} + 1;
  const BlockFields fields{gap_bits, count_bits, length_bits, top_bits, mantissa_bits, lowest_top};
  const BlockChecks checks = unpack_block(fields, at, end, next, size, out);
  // The postings are read whole and checked at once: the bits used must end in the body's last
  // byte with zeros to it, the documents (which only grow) must end at the header's last, and no
  // value may break the header's bounds.
  if ((checks.bits_used + 7) / 8 != static_cast<std::uint64_t>(end - at) || checks.padding != 0) return false;
  if (checks.last_doc != h.last_doc || (i == 0 && out.docs[0] != first_doc_)) return false;
  if (checks.bad_weight) return false;
  if (!(size == kBlockPostings ? add_shortest_within_bounds<kBlockPostings>(out, size, h, shortest)
                               : add_shortest_within_bounds<0>(out, size, h, shortest))) {
    return false;
  }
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
