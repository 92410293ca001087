#include "scoring/term_counts.h"

#include <unordered_map>
#include <utility>

#include "scoring/word_pipeline.h"

namespace vesk {

Result<TermCounts> count_text_terms(const VeskModel& model, const std::string& text) {
  auto encoding = model.tokenizer.encode(text, true);
  if (!encoding.ok()) return forward_error("Failed to encode query: ", encoding);
  std::vector<PositionedToken> tokens;
  tokens.reserve(encoding->tokens.size());
  for (size_t j = 0; j < encoding->tokens.size(); ++j) {
    tokens.push_back(PositionedToken{j, encoding->tokens[j]});
  }
  return count_token_terms(model, tokens);
}

TermCounts count_token_terms(const VeskModel& model, const std::vector<PositionedToken>& tokens) {
  const std::vector<WordPositions> stems = stem_words(
      filter_words(reconstruct_words(tokens, model.special_tokens), model.stopwords, model.punctuation), model.stemmer);
  TermCounts terms;
  std::unordered_map<uint32_t, size_t> slot_of;
  slot_of.reserve(stems.size());
  for (const WordPositions& stem : stems) {
    const uint32_t index = word_index(stem.word);
    auto [slot, inserted] = slot_of.try_emplace(index, terms.indices.size());
    if (inserted) {
      terms.indices.push_back(index);
      terms.counts.push_back(0);
    }
    ++terms.counts[slot->second];
  }
  terms.length = static_cast<uint32_t>(stems.size());
  return terms;
}

Result<std::vector<TermCounts>> count_terms(const VeskModel& model, const std::vector<std::string>& texts) {
  std::vector<TermCounts> all;
  all.reserve(texts.size());
  for (const std::string& text : texts) {
    auto terms = count_text_terms(model, text);
    if (!terms.ok()) return forward_error(std::move(terms));
    all.push_back(std::move(*terms));
  }
  return all;
}

}  // namespace vesk
