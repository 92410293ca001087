// The search of an index: document-at-a-time top-k with rank-safe dynamic pruning (MaxScore over
// the terms' bounds, with the blocks' bounds skipping what cannot reach the k-th best).
//
//   vesk    Σ over the query's vector entries, in their order, of idf(t) · q_t · d_t
//   bm25    Σ over the distinct query words, in their order, of g(c_t) · bm25(t, d)
//   hybrid  λ · vesk / max vesk + bm25 / max bm25 (each max over the whole index, each part only
//           where positive), the BM25 part with feedback when asked (search/feedback_words.h)
// Every result, score and order is what scoring every document would give: equal scores in
// ascending id order, documents scoring 0 never returned. Pruning only ever skips a document whose
// bound, with a margin for rounding, is below the k-th best score.
//
// Thread-safety: search() runs on the calling thread and uses only its arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "search/feedback_words.h"
#include "search/index_source.h"
#include "vesk/result.h"

namespace vesk::search {

enum class Scoring { kVesk, kBm25, kHybrid };

struct SearchRequest {
  // The query's vector (parallel lists) and its term counts (parallel lists).
  std::vector<std::uint32_t> vector_terms;
  std::vector<double> vector_values;
  std::vector<std::uint32_t> count_terms;
  std::vector<double> counts;
  Scoring scoring = Scoring::kHybrid;
  std::size_t k = 10;
  double lambda = 0.7;
  std::optional<FeedbackSettings> feedback;
  bool explain = false;
  // False scores every document holding a query word (for comparisons).
  bool prune = true;
};

struct IndexStats {
  double documents = 0;
  double total_length = 0;
  // A byte per document number, 1 for a dead one.
  std::span<const std::uint8_t> dead;
};

struct WordExplanation {
  std::uint32_t term = 0;
  float weight = 0;
  std::uint32_t count = 0;
  double vesk = 0;
  double bm25 = 0;
};

// What each part and each word gave a hit's score, with the ranking's own operations: the parts
// add up to the score exactly; the words are the vector's (each once), then the BM25 part's.
struct Explanation {
  double vesk = 0;
  double bm25 = 0;
  std::vector<WordExplanation> words;
};

struct SearchHit {
  std::uint32_t doc = 0;
  std::u16string id;
  double score = 0;
  Explanation explanation;
};

// The k best hits, best first. Requires k >= 1. `scored`, when given, is set to the number of
// documents whose score was computed over all the rankings a search makes.
Result<std::vector<SearchHit>> search(IndexSource& source, const IndexStats& stats, const SearchRequest& request,
                                      std::uint64_t* scored = nullptr);

}  // namespace vesk::search
