/*
 * Gets term counts from raw texts or from tokens already encoded. count_terms loops over
 * count_text_terms, which encodes a text and passes its tokens to count_token_terms, where a fresh
 * TermCounter does the counting.
 */
#include "scoring/term_counts.h"

#include <utility>

#include "scoring/term_counter.h"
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
  // A counter per call, so no counts carry over between texts.
  TermCounter counter(model);
  counter.add_tokens(tokens);
  return counter.finish();
}

Result<std::vector<TermCounts>> count_terms(const VeskModel& model, const std::vector<std::string>& texts) {
  std::vector<TermCounts> all;
  all.reserve(texts.size());
  for (const std::string& text : texts) {
    auto terms = count_text_terms(model, text);
    // Counts gathered for earlier texts are dropped here; the caller gets the error alone.
    if (!terms.ok()) return forward_error(std::move(terms));
    all.push_back(std::move(*terms));
  }
  return all;
}

}  // namespace vesk
