// Pseudo-relevance feedback: the words that weigh most in a first ranking's best documents join
// the query's own words for the BM25 ranking that is returned.
//
// With F the best documents (score s_d > 0, best first, ties by id) and s_1 the best score:
//   r(t)      = Σ over d in F, in rank order, of (s_d / s_1) · count(t, d) / length(d)
//   E         = the `terms` words of largest r(t) (equal r in ascending unsigned index order)
//   weight(t) = w · g_t / Σ_Q g for each own word t, plus (1 − w) · r(t) / Σ_E r for t in E
//
// Thread-safety: feedback_words is a pure function, safe from any thread; read_feedback_documents
// uses the source, on the thread that runs the search.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "search/index_source.h"
#include "search/ranking_formulas.h"
#include "vesk/result.h"

namespace vesk::search {

struct FeedbackSettings {
  std::uint32_t documents = 15;
  std::uint32_t terms = 30;
  // The share of the weight the query's own words keep.
  double weight = 0.2;
};

// A best document of the first ranking: its score, its counted words and its length.
struct FeedbackDocument {
  double score = 0;
  std::vector<std::uint32_t> terms;
  std::vector<std::uint32_t> counts;
  double length = 0;
};

// The documents `docs` (with their `scores`, as many) read from `source` with their counted terms,
// the index's term numbers of all of them mapped to terms in one call of source.terms(). An error
// when the source fails or a document's entries are damaged.
Result<std::vector<FeedbackDocument>> read_feedback_documents(IndexSource& source, std::span<const std::uint32_t> docs,
                                                              std::span<const double> scores);

// The weighted words of the BM25 ranking: the own words (distinct, with their weights g) in their
// order, then the chosen words that are not own words, in their order of selection. `best` is best
// first, all scores positive; only its first settings.documents count.
std::vector<WeightedWord> feedback_words(std::span<const WeightedWord> own, std::span<const FeedbackDocument> best,
                                         const FeedbackSettings& settings);

}  // namespace vesk::search
