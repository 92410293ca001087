/*
 * Turns a term's rows into one run of numbered blocks and walks their live postings in document
 * order. Parsing checks the headers and fills a flat list of last documents, which find gallops
 * over, so blocks can be skipped undecoded. The cursor's moves stay inside the decoded block while
 * they can and otherwise go through enter, which decodes the next candidate; decoding in turn
 * fetches a split row's chunk on first use.
 */
#include "search/posting_cursor.h"

#include <algorithm>
#include <utility>

#include "search/gallop.h"

namespace vesk::search {

namespace {

// The most chunks one read asks for.
constexpr std::uint32_t kLongestRun = 64;

}  // namespace

Result<TermBlocks> TermBlocks::parse(const TermRows& rows, IndexSource& source) {
  TermBlocks blocks;
  blocks.source_ = &source;
  // Starts below every document number, so the first row may begin at document 0.
  std::int64_t previous = -1;
  for (const TermRow& given : rows.rows) {
    auto row = given.split ? RowView::parse_directory(given.bytes) : RowView::parse(given.bytes);
    if (!row) return forward_error(std::move(row));
    Chunks chunks;
    chunks.first = given.first_chunk;
    chunks.bytes.resize(row->chunks());
    // A whole row's one chunk is its bodies.
    if (!given.split) chunks.bytes[0] = given.bytes.subspan(given.bytes.size() - row->chunk_bytes(0));
    blocks.chunks_.push_back(std::move(chunks));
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

bool TermBlocks::decode(std::size_t i, BlockPostings& out) const {
  const BlockRef ref = blocks_[i];
  const RowView& row = rows_[ref.row];
  const std::size_t c = row.chunk_of(ref.block);
  // A null data pointer marks a chunk not yet read; parse has already set a whole row's, so only
  // split rows go to the source here.
  if (chunks_[ref.row].bytes[c].data() == nullptr && !read_chunk(ref.row, c)) return false;
  return row.decode(ref.block, chunks_[ref.row].bytes[c], out);
}

bool TermBlocks::read_chunk(std::size_t r, std::size_t c) const {
  Chunks& chunks = chunks_[r];
  const bool in_order = chunks.run > 0 && chunks.last + 1 == c;
  // Read in order, chunks 0 to 6 come in runs of 1, 2 and 4; a jump starts again at 1.
  std::uint32_t run = in_order ? std::min(2 * chunks.run, kLongestRun) : 1;
  std::uint32_t count = 0;
  while (count < run && c + count < chunks.bytes.size() && chunks.bytes[c + count].data() == nullptr) ++count;
  auto read = source_->chunks(chunks.first + static_cast<std::int64_t>(c), count);
  if (!read || read->size() != count) return false;
  for (std::uint32_t j = 0; j < count; ++j) {
    // An empty chunk cannot be one: every block holds a posting.
    if ((*read)[j].size() != rows_[r].chunk_bytes(c + j) || (*read)[j].empty()) return false;
    chunks.bytes[c + j] = (*read)[j];
    chunk_bytes_read_ += (*read)[j].size();
  }
  chunks.run = count;
  chunks.last = c + count - 1;
  return true;
}

std::size_t TermBlocks::find(std::size_t from, std::uint32_t target) const {
  return gallop(last_docs_.size(), from, target, [&](std::size_t i) { return last_docs_[i]; });
}

PostingCursor::PostingCursor(const TermBlocks& blocks, std::span<const std::uint8_t> dead)
    : blocks_(&blocks), dead_(dead) {
  if (blocks.size() > 0) enter(0, 0);
}

void PostingCursor::enter(std::size_t b, std::uint32_t target) {
  // The block found ends at or after target, so only dead postings send the loop on to the next
  // one.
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
  // Reached by running out of blocks and by a failed decode alike; failed_ tells them apart.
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
  // Also reached when the block extends to target but its postings from there on are dead.
  enter(current_ + 1, target);
}

std::size_t PostingCursor::block_for(std::uint32_t target) {
  // The search resumes at the last answer or the cursor's block, whichever is further, so a
  // smaller target could get too late a block.
  shallow_ = blocks_->find(std::max(shallow_, current_), target);
  return shallow_;
}

}  // namespace vesk::search
