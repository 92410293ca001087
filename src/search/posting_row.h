// A posting row: one term's postings of one segment, in blocks of up to kBlockPostings documents.
//
//   u32 postings, u32 blocks, u32 first document, then per block a header (u32 last document,
//   u32 end of its body relative to the first body, f32 largest weight, u32 largest count, u32
//   shortest length of the postings with a count), then the bodies. A body: a u16 check of the
//   rest of its bytes (sums of their 64-bit words, mixed), a byte each for the widths in bits of
//   its gaps, counts, lengths, weights' tops and weights' mantissas, the varints of its shortest
//   length and of its weights' lowest top, then per posting, packed in those widths (least
//   significant first), the gap to the previous document number less one (the previous block's
//   last, or -1), the count, the length less the shortest, a bit for has-weight and, when it has
//   one, its float32 weight: its top nine bits (sign and exponent) less the lowest top, then its
//   23-bit mantissa without the low zero bits all the block's weights share; zeros to a byte.
//   All numbers little-endian.
// Weights (their bits) and counts are exact; the headers bound a block's contributions without
// decoding it.
//
// A long row is kept split (split_row): its directory, read first, holds the row's three numbers
// and headers, then u32 chunks and per chunk the u32 index of its first block; its bodies are
// kept in chunks of whole blocks, read only when a block in them is needed.
//
// Thread-safety: values; a RowView reads bytes it does not own (they must outlive it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vesk/result.h"

namespace vesk::search {

inline constexpr std::size_t kBlockPostings = 128;

struct Posting {
  std::uint32_t doc = 0;
  // 0 when the document's counts lack the term.
  std::uint32_t count = 0;
  std::uint32_t length = 0;
  // The vector's weight; its bits are 0 when the vector lacks the term.
  float weight = 0;
};

struct BlockHeader {
  std::uint32_t last_doc = 0;
  std::uint32_t end = 0;
  float max_weight = 0;
  std::uint32_t max_count = 0;
  std::uint32_t min_length = 0;
};

// One decoded block.
struct BlockPostings {
  std::size_t size = 0;
  std::array<std::uint32_t, kBlockPostings> docs{};
  std::array<std::uint32_t, kBlockPostings> counts{};
  std::array<std::uint32_t, kBlockPostings> lengths{};
  std::array<float, kBlockPostings> weights{};
};

// The check a block's body starts with, of the body's bytes after it.
std::uint16_t body_check(std::span<const std::uint8_t> bytes);

// Appends the row of `postings` (ascending distinct documents, at least one) to `out`.
void encode_row(std::span<const Posting> postings, std::vector<std::uint8_t>& out);

// A row as its directory and chunks, the chunks pointing into the row's bytes.
struct SplitRow {
  std::vector<std::uint8_t> directory;
  std::vector<std::span<const std::uint8_t>> chunks;
};

// Splits `row` into chunks of whole blocks of at most `chunk_bytes` each (a longer block alone).
// An error when the row's frame is damaged. The chunks point into `row`.
Result<SplitRow> split_row(std::span<const std::uint8_t> row, std::size_t chunk_bytes);

class RowView {
 public:
  // Checks the row's frame (sizes, header order); the bodies are checked as they are decoded.
  static Result<RowView> parse(std::span<const std::uint8_t> bytes);
  // Checks a split row's directory the same way; its blocks decode from their chunks.
  static Result<RowView> parse_directory(std::span<const std::uint8_t> bytes);

  std::uint32_t postings() const { return postings_; }
  std::size_t blocks() const { return headers_.size(); }
  // Requires i < blocks().
  const BlockHeader& header(std::size_t i) const { return headers_[i]; }
  // The first document of the row.
  std::uint32_t first_doc() const { return first_doc_; }
  // Decodes block i (i < blocks()) of a whole row. False when the body is damaged.
  bool decode(std::size_t i, BlockPostings& out) const { return decode(i, bodies_, out); }
  // Decodes block i from `chunk`, the bytes of chunk chunk_of(i) (of a whole row, all its bodies).
  bool decode(std::size_t i, std::span<const std::uint8_t> chunk, BlockPostings& out) const;

  // The chunks (1 for a whole row), the chunk holding block i, a chunk's size in bytes.
  std::size_t chunks() const { return chunk_first_.size(); }
  std::size_t chunk_of(std::size_t i) const;
  std::size_t chunk_bytes(std::size_t c) const;

 private:
  // Parses the counts and headers at the start of `bytes`; `at` is set past them.
  static Result<RowView> parse_headers(std::span<const std::uint8_t> bytes, std::size_t& at);
  std::uint32_t body_start(std::size_t i) const { return i == 0 ? 0 : headers_[i - 1].end; }

  std::span<const std::uint8_t> bodies_;
  std::vector<BlockHeader> headers_;
  // Each chunk's first block.
  std::vector<std::uint32_t> chunk_first_;
  std::uint32_t postings_ = 0;
  std::uint32_t first_doc_ = 0;
};

// Decodes the whole row into `out` (appended). False when damaged.
bool decode_row(const RowView& row, std::vector<Posting>& out);

}  // namespace vesk::search
