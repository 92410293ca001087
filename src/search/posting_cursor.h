// PostingCursor: walks one term's live postings over its rows (segments), in ascending document
// order, decoding a block only when a posting of it is needed.
//
// The rows of a term hold ascending, disjoint ranges of documents in segment order. A damaged row
// ends the cursor and is reported by failed().
//
// Thread-safety: a cursor is used by one thread; it reads rows and a dead set it does not own.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "search/posting_row.h"
#include "vesk/result.h"

namespace vesk::search {

inline constexpr std::uint32_t kNoDoc = std::numeric_limits<std::uint32_t>::max();

class PostingCursor {
 public:
  // `rows` are the term's rows in segment order; `dead` holds a byte per document number, 1 for a
  // dead one (numbers past its end are live). Positions the cursor at its first live posting.
  static Result<PostingCursor> open(std::span<const std::span<const std::uint8_t>> rows,
                                    std::span<const std::uint8_t> dead);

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

  std::size_t blocks() const { return blocks_.size(); }
  const BlockHeader& header(std::size_t i) const { return rows_[blocks_[i].row].header(blocks_[i].block); }

  // True when a damaged block ended the cursor early.
  bool failed() const { return failed_; }

 private:
  struct BlockRef {
    std::uint32_t row;
    std::uint32_t block;
  };

  // Decodes block `b` and moves to its first live posting at or after `target`, on to later
  // blocks when it has none.
  void enter(std::size_t b, std::uint32_t target);
  bool dead(std::uint32_t doc) const { return doc < dead_.size() && dead_[doc] == 1; }

  std::vector<RowView> rows_;
  std::vector<BlockRef> blocks_;
  std::span<const std::uint8_t> dead_;
  BlockPostings block_;
  std::size_t current_ = 0;
  std::size_t shallow_ = 0;
  std::size_t at_ = 0;
  std::uint32_t doc_ = kNoDoc;
  bool failed_ = false;
};

}  // namespace vesk::search
