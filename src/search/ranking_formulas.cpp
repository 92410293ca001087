/*
 * Pure arithmetic for BM25 ranking: idf feeds bm25_term, and query_words passes each word's summed
 * count through query_word_weight.
 */
#include "search/ranking_formulas.h"

#include <unordered_map>

#include "search/engine_log.h"

namespace vesk::search {

// The + 1 keeps the result positive even when every document holds the term: n = df = 10 gives
// about 0.047.
double idf(double n, double df) { return engine_log((n - df + 0.5) / (df + 0.5) + 1); }

double bm25_term(double word_idf, double count, double length, double average) {
  const double norm = average > 0 ? length / average : 0;
  return (word_idf * count * (kBm25K1 + 1)) / (count + kBm25K1 * (1 - kBm25B + kBm25B * norm));
}

double query_word_weight(double count) { return (count * (kBm25K3 + 1)) / (count + kBm25K3); }

std::vector<WeightedWord> query_words(std::span<const std::uint32_t> terms, std::span<const double> counts) {
  std::unordered_map<std::uint32_t, std::size_t> at;
  std::vector<WeightedWord> words;
  std::vector<double> summed;
  for (std::size_t j = 0; j < terms.size() && j < counts.size(); ++j) {
    // A repeated term finds its first place: terms 7, 3, 7 with counts 1, 1, 2 give 7 the weight
    // g(3) = 27 / 11.
    auto [it, added] = at.emplace(terms[j], words.size());
    if (added) {
      words.push_back({terms[j], 0});
      summed.push_back(0);
    }
    summed[it->second] += counts[j];
  }
  for (std::size_t j = 0; j < words.size(); ++j) words[j].weight = query_word_weight(summed[j]);
  return words;
}

}  // namespace vesk::search
