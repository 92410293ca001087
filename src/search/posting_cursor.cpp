#include "search/posting_cursor.h"

#include <algorithm>

namespace vesk::search {

Result<TermBlocks> TermBlocks::parse(std::span<const std::span<const std::uint8_t>> rows) {
  TermBlocks blocks;
  std::int64_t previous = -1;
  for (const auto& bytes : rows) {
    auto row = RowView::parse(bytes);
    if (!row) return forward_error(std::move(row));
    if (static_cast<std::int64_t>(row->first_doc()) <= previous) return fail("a term's posting rows overlap");
    previous = row->header(row->blocks() - 1).last_doc;
    const auto index = static_cast<std::uint32_t>(blocks.rows_.size());
    for (std::size_t b = 0; b < row->blocks(); ++b) {
      blocks.blocks_.push_back({index, static_cast<std::uint32_t>(b)});
      blocks.last_docs_.push_back(row->header(b).last_doc);
    }
    blocks.rows_.push_back(std::move(*row));
  }
  return blocks;
}

std::size_t TermBlocks::find(std::size_t from, std::uint32_t target) const {
  // The next block is the usual answer; a longer jump gallops ahead, then searches the last step,
  // so a jump costs the logarithm of its length.
  const std::size_t n = last_docs_.size();
  if (from >= n || last_docs_[from] >= target) return from;
  std::size_t low = from + 1;
  std::size_t step = 1;
  while (low + step < n && last_docs_[low + step - 1] < target) {
    low += step;
    step *= 2;
  }
  const std::size_t high = std::min(n, low + step);
  return static_cast<std::size_t>(std::lower_bound(last_docs_.begin() + static_cast<std::ptrdiff_t>(low),
                                                   last_docs_.begin() + static_cast<std::ptrdiff_t>(high), target) -
                                  last_docs_.begin());
}

PostingCursor::PostingCursor(const TermBlocks& blocks, std::span<const std::uint8_t> dead)
    : blocks_(&blocks), dead_(dead) {
  if (blocks.size() > 0) enter(0, 0);
}

void PostingCursor::enter(std::size_t b, std::uint32_t target) {
  for (b = blocks_->find(b, target); b < blocks_->size(); ++b) {
    if (!blocks_->decode(b, block_)) {
      failed_ = true;
      break;
    }
    current_ = b;
    if (shallow_ < b) shallow_ = b;
    for (std::size_t i = 0; i < block_.size; ++i) {
      const std::uint32_t doc = block_.docs[i];
      if (doc >= target && !dead(doc)) {
        at_ = i;
        doc_ = doc;
        return;
      }
    }
  }
  current_ = blocks_->size();
  doc_ = kNoDoc;
}

void PostingCursor::next() {
  if (doc_ == kNoDoc) return;
  for (std::size_t i = at_ + 1; i < block_.size; ++i) {
    if (!dead(block_.docs[i])) {
      at_ = i;
      doc_ = block_.docs[i];
      return;
    }
  }
  enter(current_ + 1, 0);
}

void PostingCursor::advance(std::uint32_t target) {
  if (doc_ == kNoDoc || doc_ >= target) return;
  if (header(current_).last_doc >= target) {
    for (std::size_t i = at_ + 1; i < block_.size; ++i) {
      const std::uint32_t doc = block_.docs[i];
      if (doc >= target && !dead(doc)) {
        at_ = i;
        doc_ = doc;
        return;
      }
    }
  }
  enter(current_ + 1, target);
}

std::size_t PostingCursor::block_for(std::uint32_t target) {
  shallow_ = blocks_->find(std::max(shallow_, current_), target);
  return shallow_;
}

}  // namespace vesk::search
