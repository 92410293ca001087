#include "search/feedback_words.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace vesk::search {

std::vector<WeightedWord> feedback_words(std::span<const WeightedWord> own, std::span<const FeedbackDocument> best,
                                         const FeedbackSettings& settings) {
  std::vector<WeightedWord> out(own.begin(), own.end());
  if (own.empty() || best.empty()) return out;
  const double top = best[0].score;
  std::unordered_map<std::uint32_t, std::size_t> at;
  std::vector<std::pair<std::uint32_t, double>> relevance;
  const std::size_t used = std::min<std::size_t>(best.size(), settings.documents);
  for (std::size_t d = 0; d < used; ++d) {
    const FeedbackDocument& document = best[d];
    if (!(document.length > 0)) continue;
    const double share = document.score / top;
    for (std::size_t j = 0; j < document.terms.size() && j < document.counts.size(); ++j) {
      if (document.counts[j] == 0) continue;
      auto [it, added] = at.emplace(document.terms[j], relevance.size());
      if (added) relevance.emplace_back(document.terms[j], 0.0);
      relevance[it->second].second += (share * document.counts[j]) / document.length;
    }
  }
  std::sort(relevance.begin(), relevance.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  if (relevance.size() > settings.terms) relevance.resize(settings.terms);
  double total = 0;
  for (const auto& chosen : relevance) total += chosen.second;
  double own_total = 0;
  for (const WeightedWord& word : own) own_total += word.weight;
  std::unordered_map<std::uint32_t, std::size_t> position;
  for (std::size_t j = 0; j < out.size(); ++j) {
    out[j].weight = (settings.weight * out[j].weight) / own_total;
    position.emplace(out[j].term, j);
  }
  if (total > 0) {
    for (const auto& [term, r] : relevance) {
      const double added = ((1 - settings.weight) * r) / total;
      auto it = position.find(term);
      if (it != position.end()) {
        out[it->second].weight = out[it->second].weight + added;
      } else {
        position.emplace(term, out.size());
        out.push_back({term, 0 + added});
      }
    }
  }
  return out;
}

}  // namespace vesk::search
