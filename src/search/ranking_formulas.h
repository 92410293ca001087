// The ranking formulas of every store, with their constants. Each is computed with the same
// operations in the same order wherever it is used, so that scores agree bit for bit.
//
//   idf(t)    = ln((N − df + 0.5) / (df + 0.5) + 1), df the live documents holding t in their
//               vector or their counts
//   bm25(t,d) = idf · tf · (k1 + 1) / (tf + k1 · (1 − b + b · len / avglen))
//   g(c)      = c · (k3 + 1) / (c + k3), the weight of a word the query holds c times
//
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vesk::search {

inline constexpr double kBm25K1 = 1.2;
inline constexpr double kBm25B = 0.75;
inline constexpr double kBm25K3 = 8;

// A query word of the BM25 part and its weight.
struct WeightedWord {
  std::uint32_t term = 0;
  double weight = 0;
};

// Inverse document frequency of a term held by `df` of `n` documents.
double idf(double n, double df);

// One word's Okapi BM25 term for a document holding it `count` times, of `length` words, in an
// index whose average length is `average` (0 for none: the length then does not count).
double bm25_term(double word_idf, double count, double length, double average);

// g(count): the weight of a query word the query holds `count` times.
double query_word_weight(double count);

// The distinct words of a query's term counts (parallel lists), in their first order, each with
// the weight of its summed count.
std::vector<WeightedWord> query_words(std::span<const std::uint32_t> terms, std::span<const double> counts);

}  // namespace vesk::search
