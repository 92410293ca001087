// TermBlocks: one term's rows (segments), parsed once, as one sequence of blocks; the chunks of
// split rows are read from the source when a block in them is first decoded.
// PostingCursor: walks a term's live postings over its blocks in ascending document order,
// decoding a block only when a posting of it is needed.
//
// The rows of a term hold ascending, disjoint ranges of documents in segment order. A damaged
// block ends the cursor and is reported by failed().
//
// Thread-safety: a TermBlocks and its cursors are used by one thread (decoding may read chunks).
// Both read bytes, and a cursor a TermBlocks and a dead set, they do not own.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "search/index_source.h"
#include "search/posting_row.h"
#include "vesk/result.h"

namespace vesk::search {

inline constexpr std::uint32_t kNoDoc = std::numeric_limits<std::uint32_t>::max();

class TermBlocks {
 public:
  // `rows` are the term's rows in segment order; an error when one is damaged or they overlap.
  // Split rows' chunks are read from `source`, which must outlive this.
  static Result<TermBlocks> parse(const TermRows& rows, IndexSource& source);

  std::size_t size() const { return blocks_.size(); }
  // Require i < size().
  const BlockHeader& header(std::size_t i) const { return rows_[blocks_[i].row].header(blocks_[i].block); }
  // False when the block is damaged or its chunk could not be read.
  bool decode(std::size_t i, BlockPostings& out) const;
  // The bytes of chunks read so far.
  std::size_t chunk_bytes_read() const { return chunk_bytes_read_; }
  // The first block at or after `from` whose last document is at least `target` (size() if none).
  std::size_t find(std::size_t from, std::uint32_t target) const;

 private:
  struct BlockRef {
    std::uint32_t row;
    std::uint32_t block;
  };

  // A row's chunks as read so far (empty until read) and where they are numbered from.
  struct Chunks {
    std::int64_t first = 0;
    std::vector<std::span<const std::uint8_t>> bytes;
    // The length of the last run read, which doubles while reading goes on chunk after chunk.
    std::uint32_t run = 0;
    std::size_t last = 0;
  };

  // Reads chunk c of row r and, when the row is being read in order, some after it.
  bool read_chunk(std::size_t r, std::size_t c) const;

  IndexSource* source_ = nullptr;
  std::vector<RowView> rows_;
  mutable std::vector<Chunks> chunks_;
  mutable std::size_t chunk_bytes_read_ = 0;
  std::vector<BlockRef> blocks_;
  // Each block's last document, contiguous for find().
  std::vector<std::uint32_t> last_docs_;
};

class PostingCursor {
 public:
  // A cursor over `blocks` (which must outlive it); `dead` holds a byte per document number, 1 for
  // a dead one (numbers past its end are live). Positioned at the first live posting.
  PostingCursor(const TermBlocks& blocks, std::span<const std::uint8_t> dead);

  // The current document, kNoDoc once past the last.
  std::uint32_t doc() const { return doc_; }
  // The current posting's values; require doc() != kNoDoc.
  float weight() const { return block_.weights[at_]; }
  std::uint32_t count() const { return block_.counts[at_]; }
  std::uint32_t length() const { return block_.lengths[at_]; }

  // Moves to the next live posting.
  void next();
  // Moves to the first live posting at or after `target` (no move when already there).
  void advance(std::uint32_t target);

  // The index of the block that holds `target` or is the first after it, without decoding it;
  // blocks() when every block ends before `target`. Calls must not go back in `target`.
  std::size_t block_for(std::uint32_t target);

  std::size_t blocks() const { return blocks_->size(); }
  const BlockHeader& header(std::size_t i) const { return blocks_->header(i); }

  // True when a damaged block ended the cursor early.
  bool failed() const { return failed_; }

 private:
  // Decodes block `b` and moves to its first live posting at or after `target`, on to later
  // blocks when it has none.
  void enter(std::size_t b, std::uint32_t target);
  bool dead(std::uint32_t doc) const { return doc < dead_.size() && dead_[doc] == 1; }

  const TermBlocks* blocks_;
  std::span<const std::uint8_t> dead_;
  BlockPostings block_;
  std::size_t current_ = 0;
  std::size_t shallow_ = 0;
  std::size_t at_ = 0;
  std::uint32_t doc_ = kNoDoc;
  bool failed_ = false;
};

}  // namespace vesk::search
