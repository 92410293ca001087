/*
 * Counts stems over a token stream without holding all of it. Added pieces collect in pending_
 * until flush_at_ is reached; then flush_finished_words passes the complete words to count_words
 * and keeps the last one, which later pieces may extend. finish counts that remainder, hands over
 * the totals and resets the counter.
 */
#include "scoring/term_counter.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace vesk {
namespace {}  // namespace

TermCounter::TermCounter(const VeskModel& model) : model_(model) {}

void TermCounter::add_ids(std::span<const uint32_t> ids) {
  for (uint32_t id : ids) {
    auto token = model_.tokenizer.id_to_token(id);
    if (!token || piece_role(*token, model_.special_tokens) == PieceRole::Skipped) continue;
    // Position 0 will do, since counting looks at a stem's word and not at its positions.
    pending_.push_back(PositionedToken{0, *token});
    if (pending_.size() >= flush_at_) flush_finished_words();
  }
}

void TermCounter::add_tokens(std::span<const PositionedToken> tokens) {
  for (const PositionedToken& token : tokens) {
    if (piece_role(token.token, model_.special_tokens) == PieceRole::Skipped) continue;
    pending_.push_back(token);
    if (pending_.size() >= flush_at_) flush_finished_words();
  }
}

void TermCounter::flush_finished_words() {
  // The words before the last piece that starts one are finished: nothing after it
  // can join them. (Skipped pieces are not held: they take no part in words.)
  size_t last_start = pending_.size();
  while (last_start > 0 && piece_role(pending_[last_start - 1].token, model_.special_tokens) != PieceRole::Starts) {
    --last_start;
  }
  // Here last_start is one past the last starting piece, or 0 if there is none. For start,
  // continue, start, continue, continue it is 3, so the first 2 pieces are counted and 3 stay. At
  // 1 the sole start is the first piece, and nothing before it is finished.
  if (last_start > 1) {
    --last_start;
    count_words(std::span<const PositionedToken>(pending_.data(), last_start));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(last_start));
  }
  // A word of very many pieces is scanned again only once it has doubled.
  flush_at_ = std::max(FLUSH_PIECES, 2 * pending_.size());
}

void TermCounter::count_words(std::span<const PositionedToken> tokens) {
  const std::vector<PositionedToken> pieces(tokens.begin(), tokens.end());
  const std::vector<WordPositions> stems =
      stem_words(filter_words(reconstruct_words(pieces, model_.special_tokens), model_.stopwords, model_.punctuation),
                 model_.stemmer);
  for (const WordPositions& stem : stems) {
    const uint32_t index = word_index(stem.word);
    // The size before the push is the slot a new index will get. Stems with indices 7, 9, 7 give
    // indices 7, 9 and counts 2, 1, and add 3 to length_.
    auto [slot, inserted] = slot_of_.try_emplace(index, terms_.indices.size());
    if (inserted) {
      terms_.indices.push_back(index);
      terms_.counts.push_back(0);
    }
    uint32_t& count = terms_.counts[slot->second];
    if (count < std::numeric_limits<uint32_t>::max()) ++count;
  }
  length_ += stems.size();
}

TermCounts TermCounter::finish() {
  // No more pieces can follow, so the held word is now complete.
  count_words(pending_);
  pending_.clear();
  TermCounts terms = std::move(terms_);
  terms.length = static_cast<uint32_t>(std::min<uint64_t>(length_, std::numeric_limits<uint32_t>::max()));
  terms_ = {};
  // Must be emptied along with terms_, or old slots would point past the new, empty counts.
  slot_of_.clear();
  length_ = 0;
  flush_at_ = FLUSH_PIECES;
  return terms;
}

}  // namespace vesk
