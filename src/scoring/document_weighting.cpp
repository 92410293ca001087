/*
 * Turns the attention of one text into its sparse vector. token_weights averages the first query
 * row over the heads, giving a weight per position; weigh_document rebuilds stems from the ids and
 * sums those weights over each stem's positions. Token positions tie the two halves together, so
 * they must survive filtering and stemming unchanged. document_rules bundles the model data this
 * needs.
 */
#include "scoring/document_weighting.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "scoring/word_pipeline.h"

namespace vesk {

DocumentRules document_rules(const VeskModel& model) {
  const tok::Tokenizer& tokenizer = model.tokenizer;
  // Apart from alpha, the rules refer to the model's own members, and the lambda holds the
  // tokenizer by reference, so the model must outlive them.
  return DocumentRules{[&tokenizer](uint32_t id) { return tokenizer.id_to_token(id); },
                       model.special_tokens,
                       model.stopwords,
                       model.punctuation,
                       model.stemmer,
                       model.alpha};
}

std::vector<float> token_weights(const AttentionView& attention, size_t text,
                                 std::span<const uint32_t> attention_mask) {
  const size_t length = std::min(attention.keys, attention_mask.size());
  std::vector<float> weights(length, 0.0f);
  // Returning here also avoids dividing by a head count of zero.
  if (attention.heads == 0 || attention.queries == 0) return weights;
  const size_t head_stride = attention.queries * attention.keys;
  // Points at query 0 of the text's head 0; adding h * head_stride reaches the same row of head h.
  // With 2 heads, 3 queries and 4 keys the stride is 12, so text 1 starts at 24 and its head 1,
  // key 2 is at 38.
  const float* first_head_row = attention.data + text * attention.heads * head_stride;
  const float heads = static_cast<float>(attention.heads);
  for (size_t j = 0; j < length; ++j) {
    float sum = 0.0f;
    for (size_t h = 0; h < attention.heads; ++h) sum += first_head_row[h * head_stride + j];
    // The one product is by a mask value (0 or 1), which is exact: fusing it into a
    // later addition cannot change a result, whatever the compiler's contraction mode.
    weights[j] = sum / heads * static_cast<float>(attention_mask[j]);
  }
  return weights;
}

SparseEmbedding weigh_document(const AttentionView& attention, size_t text, std::span<const uint32_t> ids,
                               std::span<const uint32_t> attention_mask, const DocumentRules& rules) {
  const std::vector<float> weights = token_weights(attention, text, attention_mask);

  std::vector<PositionedToken> tokens;
  tokens.reserve(ids.size());
  for (size_t j = 0; j < ids.size(); ++j) {
    // j is the index in ids, not in tokens, so a dropped id does not shift the later weight
    // lookups.
    if (auto token = rules.token_of(ids[j])) tokens.push_back(PositionedToken{j, *token});
  }
  std::vector<WordPositions> stems = stem_words(
      filter_words(reconstruct_words(tokens, rules.special_tokens), rules.stopwords, rules.punctuation), rules.stemmer);

  std::unordered_map<std::string, float> stem_weights;
  stem_weights.reserve(stems.size());
  for (WordPositions& stem : stems) {
    float weight = 0.0f;
    for (size_t position : stem.positions) {
      if (position < weights.size()) weight += weights[position];
    }
    auto [entry, inserted] = stem_weights.try_emplace(std::move(stem.word), 0.0f);
    // A NaN weight compares false and leaves the stored value.
    if (weight > entry->second) entry->second = weight;
  }

  std::unordered_map<uint32_t, float> vector_entries;
  vector_entries.reserve(stem_weights.size());
  for (const auto& [stem, weight] : stem_weights) {
    // Keyed by index, so stems that share one yield a single entry and the output has no duplicate
    // indices.
    vector_entries.insert_or_assign(word_index(stem), std::pow(std::log(weight + 1.0f), rules.alpha));
  }

  SparseEmbedding embedding;
  embedding.indices.reserve(vector_entries.size());
  embedding.values.reserve(vector_entries.size());
  // Index and value are pushed together to stay paired; their order is the hash map's, not sorted.
  for (const auto& [index, value] : vector_entries) {
    embedding.indices.push_back(index);
    embedding.values.push_back(value);
  }
  return embedding;
}

}  // namespace vesk
