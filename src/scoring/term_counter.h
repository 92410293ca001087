// TermCounter: the term counts of a text read piece by piece, as a streamed text is.
//
// Thread-safety: one counter per thread; reads the model only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "model/vesk_model.h"
#include "scoring/term_counts.h"
#include "scoring/word_pipeline.h"

namespace vesk {

class TermCounter {
 public:
  // `model` must outlive the counter.
  explicit TermCounter(const VeskModel& model);

  // Adds the text's next ids (special tokens allowed; an id the vocabulary lacks is
  // left out, as the vectors leave it out). Besides the counts, only the pieces of the
  // last, possibly unfinished word are held over to the next call. Throws
  // std::bad_alloc as stem_words does.
  void add_ids(std::span<const uint32_t> ids);
  // Same for spelled tokens; their positions are not used.
  void add_tokens(std::span<const PositionedToken> tokens);

  // The counts of everything added: count_token_terms of all the tokens at once,
  // with counts and length held at UINT32_MAX. The counter starts over empty.
  TermCounts finish();

 private:
  void count_words(std::span<const PositionedToken> tokens);
  void flush_finished_words();

  // Pieces held before the finished words among them are counted.
  static constexpr size_t FLUSH_PIECES = 4096;

  const VeskModel& model_;
  std::vector<PositionedToken> pending_;
  TermCounts terms_;
  std::unordered_map<uint32_t, size_t> slot_of_;
  uint64_t length_ = 0;
  size_t flush_at_ = FLUSH_PIECES;
};

}  // namespace vesk
