#include "search/posting_row.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "search/varint.h"

namespace vesk::search {
namespace {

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

}  // namespace

void encode_row(std::span<const Posting> postings, std::vector<std::uint8_t>& out) {
  const std::size_t blocks = (postings.size() + kBlockPostings - 1) / kBlockPostings;
  const std::size_t start = out.size();
  out.resize(start + 8 + blocks * kHeaderBytes);
  put_u32(out, start, static_cast<std::uint32_t>(postings.size()));
  put_u32(out, start + 4, static_cast<std::uint32_t>(blocks));
  const std::size_t bodies = out.size();
  std::int64_t previous = -1;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t first = b * kBlockPostings;
    const std::size_t last = std::min(postings.size(), first + kBlockPostings);
    float max_weight = 0;
    std::uint32_t max_count = 0;
    std::uint32_t min_length = std::numeric_limits<std::uint32_t>::max();
    for (std::size_t i = first; i < last; ++i) {
      const Posting& p = postings[i];
      put_varint(out, static_cast<std::uint32_t>(static_cast<std::int64_t>(p.doc) - previous - 1));
      const bool has_weight = float_bits(p.weight) != 0;
      put_varint(out, (p.count << 1) | (has_weight ? 1U : 0U));
      put_varint(out, p.length);
      if (has_weight) {
        const std::size_t at = out.size();
        out.resize(at + 4);
        std::memcpy(out.data() + at, &p.weight, 4);
        max_weight = std::max(max_weight, p.weight);
      }
      if (p.count > 0) {
        max_count = std::max(max_count, p.count);
        min_length = std::min(min_length, p.length);
      }
      previous = p.doc;
    }
    const std::size_t header = start + 8 + b * kHeaderBytes;
    put_u32(out, header, static_cast<std::uint32_t>(previous));
    put_u32(out, header + 4, static_cast<std::uint32_t>(out.size() - bodies));
    std::memcpy(out.data() + header + 8, &max_weight, 4);
    put_u32(out, header + 12, max_count);
    put_u32(out, header + 16, max_count == 0 ? 0 : min_length);
  }
}

Result<RowView> RowView::parse_headers(std::span<const std::uint8_t> bytes, std::size_t& at) {
  if (bytes.size() < 8) return fail("a posting row is cut short");
  RowView row;
  row.postings_ = get_u32(bytes.data());
  const std::uint32_t blocks = get_u32(bytes.data() + 4);
  if (blocks == 0 || (bytes.size() - 8) / kHeaderBytes < blocks ||
      row.postings_ > static_cast<std::uint64_t>(blocks) * kBlockPostings ||
      row.postings_ <= static_cast<std::uint64_t>(blocks - 1) * kBlockPostings) {
    return fail("a posting row has a damaged header");
  }
  row.headers_.resize(blocks);
  const std::uint8_t* p = bytes.data() + 8;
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
  at = 8 + static_cast<std::size_t>(blocks) * kHeaderBytes;
  return row;
}

Result<RowView> RowView::parse(std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  auto row = parse_headers(bytes, at);
  if (!row) return row;
  row->bodies_ = bytes.subspan(at);
  if (row->bodies_.size() != row->headers_.back().end) return fail("a posting row has a damaged header");
  // The first document: the first gap of the first body.
  const std::uint8_t* body = row->bodies_.data();
  std::uint32_t gap = 0;
  if (!get_varint(body, body + row->headers_[0].end, gap)) return fail("a posting row has a damaged body");
  if (gap > row->headers_[0].last_doc) return fail("a posting row has a damaged body");
  row->first_doc_ = gap;
  row->chunk_first_ = {0};
  return row;
}

Result<RowView> RowView::parse_directory(std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  auto row = parse_headers(bytes, at);
  if (!row) return row;
  const std::size_t blocks = row->headers_.size();
  if (bytes.size() - at < 8) return fail("a posting row's directory is damaged");
  row->first_doc_ = get_u32(bytes.data() + at);
  const std::uint32_t chunks = get_u32(bytes.data() + at + 4);
  at += 8;
  if (row->first_doc_ > row->headers_[0].last_doc || chunks == 0 || chunks > blocks ||
      (bytes.size() - at) / 4 != chunks || (bytes.size() - at) % 4 != 0) {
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
  std::int64_t previous = i == 0 ? -1 : static_cast<std::int64_t>(headers_[i - 1].last_doc);
  for (std::size_t j = 0; j < size; ++j) {
    std::uint32_t gap = 0;
    std::uint32_t tagged = 0;
    std::uint32_t length = 0;
    if (!get_varint(at, end, gap) || !get_varint(at, end, tagged) || !get_varint(at, end, length)) return false;
    const std::int64_t doc = previous + 1 + gap;
    if (doc > h.last_doc) return false;
    // The row's first document is what its neighbours were checked against.
    if (i == 0 && j == 0 && doc != first_doc_) return false;
    out.docs[j] = static_cast<std::uint32_t>(doc);
    out.counts[j] = tagged >> 1;
    out.lengths[j] = length;
    if ((tagged & 1) != 0) {
      if (end - at < 4) return false;
      std::memcpy(&out.weights[j], at, 4);
      at += 4;
      // A weight above the block's largest would make its bound false.
      if (!(out.weights[j] <= h.max_weight)) return false;
    } else {
      out.weights[j] = 0;
    }
    if (out.counts[j] > h.max_count || (out.counts[j] > 0 && length < h.min_length)) return false;
    previous = doc;
  }
  if (at != end || previous != h.last_doc) return false;
  out.size = size;
  return true;
}

Result<SplitRow> split_row(std::span<const std::uint8_t> row, std::size_t chunk_bytes) {
  auto view = RowView::parse(row);
  if (!view) return forward_error(std::move(view));
  const std::size_t header_bytes = 8 + view->blocks() * kHeaderBytes;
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
  out.directory.resize(header_bytes + 8 + 4 * firsts.size());
  put_u32(out.directory, header_bytes, view->first_doc());
  put_u32(out.directory, header_bytes + 4, static_cast<std::uint32_t>(firsts.size()));
  for (std::size_t c = 0; c < firsts.size(); ++c) put_u32(out.directory, header_bytes + 8 + 4 * c, firsts[c]);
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
