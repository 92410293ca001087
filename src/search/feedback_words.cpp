/*
 * Widens a weighted query with words from its best documents. read_feedback_documents loads and
 * decodes those documents and swaps their term numbers for the values the index source gives;
 * feedback_words then scores the terms by how prominent they are in the documents and blends them
 * with the query's own words. The first does all the reading and can fail, while the second only
 * computes.
 */
#include "search/feedback_words.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "search/document_entries.h"

namespace vesk::search {

Result<std::vector<FeedbackDocument>> read_feedback_documents(IndexSource& source, std::span<const std::uint32_t> docs,
                                                              std::span<const double> scores) {
  std::vector<FeedbackDocument> out;
  std::vector<std::uint32_t> numbers;
  for (std::size_t d = 0; d < docs.size() && d < scores.size(); ++d) {
    auto stored = source.document(docs[d]);
    if (!stored) return forward_error(std::move(stored));
    auto entries = decode_entries(stored->entries);
    if (!entries) return forward_error(std::move(entries));
    FeedbackDocument document{scores[d], {}, {}, stored->length};
    for (std::size_t j = 0; j < entries->terms.size(); ++j) {
      // A zero count marks a term that only the document's vector holds, so it has no occurrences
      // to weigh.
      if (entries->counts[j] == 0) continue;
      document.terms.push_back(entries->terms[j]);
      document.counts.push_back(entries->counts[j]);
      numbers.push_back(entries->terms[j]);
    }
    out.push_back(std::move(document));
  }
  // Sorted and without duplicates, the numbers need one lookup for all documents and can be
  // searched by halves below.
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  if (numbers.empty()) return out;
  auto terms = source.terms(numbers);
  if (!terms) return forward_error(std::move(terms));
  // The replies are matched to numbers by position, so a list of another length would pair terms
  // wrongly or be read past its end.
  if (terms->size() != numbers.size()) return fail("the index gave the wrong number of terms");
  for (FeedbackDocument& document : out) {
    for (std::uint32_t& term : document.terms) {
      term =
          (*terms)[static_cast<std::size_t>(std::lower_bound(numbers.begin(), numbers.end(), term) - numbers.begin())];
    }
  }
  return out;
}

std::vector<WeightedWord> feedback_words(std::span<const WeightedWord> own, std::span<const FeedbackDocument> best,
                                         const FeedbackSettings& settings) {
  std::vector<WeightedWord> out(own.begin(), own.end());
  if (own.empty() || best.empty()) return out;
  // Scores are taken relative to the first document, so the caller passes the best one first.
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
      // Gives a new term the next slot in relevance, or finds the slot it already has, so its
      // documents add up. These slots no longer hold after the sort.
      auto [it, added] = at.emplace(document.terms[j], relevance.size());
      if (added) relevance.emplace_back(document.terms[j], 0.0);
      // With scores 10 and 5, a term found 2 times in length 100 and 3 times in length 50 gets
      // 0.02 + 0.5 * 0.06 = 0.05.
      relevance[it->second].second += (share * document.counts[j]) / document.length;
    }
  }
  // Equal relevance falls back to the term, so the cut below does not depend on the order of
  // arrival.
  std::sort(relevance.begin(), relevance.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  if (relevance.size() > settings.terms) relevance.resize(settings.terms);
  // Summed after the cut, so that the chosen terms together share exactly the part 1 -
  // settings.weight, up to rounding.
  double total = 0;
  for (const auto& chosen : relevance) total += chosen.second;
  double own_total = 0;
  for (const WeightedWord& word : own) own_total += word.weight;
  std::unordered_map<std::uint32_t, std::size_t> position;
  for (std::size_t j = 0; j < out.size(); ++j) {
    // Own weights 2 and 6 with a setting of 0.5 become 0.125 and 0.375, which sum to the setting.
    out[j].weight = (settings.weight * out[j].weight) / own_total;
    position.emplace(out[j].term, j);
  }
  if (total > 0) {
    for (const auto& [term, r] : relevance) {
      const double added = ((1 - settings.weight) * r) / total;
      auto it = position.find(term);
      // A term the query already has gains weight in place; others follow the own words, most
      // relevant first.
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
