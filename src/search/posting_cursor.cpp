#include "search/posting_cursor.h"

namespace vesk::search {

Result<PostingCursor> PostingCursor::open(std::span<const std::span<const std::uint8_t>> rows,
                                          std::span<const std::uint8_t> dead) {
  PostingCursor cursor;
  cursor.dead_ = dead;
  std::int64_t previous = -1;
  for (const auto& bytes : rows) {
    auto row = RowView::parse(bytes);
    if (!row) return forward_error(std::move(row));
    if (static_cast<std::int64_t>(row->first_doc()) <= previous) {
      return fail("a term's posting rows overlap");
    }
    previous = row->header(row->blocks() - 1).last_doc;
    const auto index = static_cast<std::uint32_t>(cursor.rows_.size());
    for (std::size_t b = 0; b < row->blocks(); ++b) cursor.blocks_.push_back({index, static_cast<std::uint32_t>(b)});
    cursor.rows_.push_back(std::move(*row));
  }
  if (!cursor.blocks_.empty()) cursor.enter(0, 0);
  return cursor;
}

void PostingCursor::enter(std::size_t b, std::uint32_t target) {
  for (; b < blocks_.size(); ++b) {
    if (header(b).last_doc < target) continue;
    const BlockRef ref = blocks_[b];
    if (!rows_[ref.row].decode(ref.block, block_)) {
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
  current_ = blocks_.size();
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
    enter(current_ + 1, target);
    return;
  }
  std::size_t b = current_ + 1;
  // Whole blocks ending before the target are passed by their headers.
  while (b < blocks_.size() && header(b).last_doc < target) ++b;
  enter(b, target);
}

std::size_t PostingCursor::block_for(std::uint32_t target) {
  if (shallow_ < current_) shallow_ = current_;
  while (shallow_ < blocks_.size() && header(shallow_).last_doc < target) ++shallow_;
  return shallow_;
}

}  // namespace vesk::search
