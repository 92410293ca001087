/*
 * Weighs one text through the encoder, then rebuilds its words from the same tokens and looks up
 * each kept word's stem index in the resulting vector. The work sits in a callback that
 * run_planned hands the model output to. The callback fills a list owned by the outer function,
 * which is returned only when the run succeeds.
 */
#include "scoring/word_explanation.h"

#include <unordered_map>
#include <utility>

#include "scoring/batch_inference.h"
#include "scoring/document_weighting.h"
#include "scoring/word_pipeline.h"

namespace vesk {

Result<std::vector<WordExplanation>> explain_words(const VeskModel& model, const std::string& text) {
  std::vector<WordExplanation> explained;
  const DocumentRules rules = document_rules(model);
  auto explain_run = [&](BatchOutput&& output, std::span<const size_t> /*text_indices*/) -> Status {
    const std::vector<int64_t>& shape = output.attention.shape();
    const AttentionView view{output.attention.data(), static_cast<size_t>(shape[0]), static_cast<size_t>(shape[1]),
                             static_cast<size_t>(shape[2]), static_cast<size_t>(shape[3])};
    // The run is given a single text, so its encoding and its attention are both row 0.
    const EncodedText& encoded = output.encoded.at(0);
    const SparseEmbedding vector = weigh_document(view, 0, encoded.ids, encoded.attention_mask, rules);
    std::unordered_map<uint32_t, float> value_of;
    for (size_t k = 0; k < vector.indices.size(); ++k) value_of.emplace(vector.indices[k], vector.values[k]);

    // The tokens exactly as weigh_document forms them.
    std::vector<std::string_view> token_at(encoded.ids.size());
    // Each token carries its place in the encoding, so a word's positions lead back through
    // token_at to its pieces; ids without a token leave an empty slot that no word refers to.
    std::vector<PositionedToken> tokens;
    for (size_t j = 0; j < encoded.ids.size(); ++j) {
      auto token = rules.token_of(encoded.ids[j]);
      if (!token) continue;
      tokens.push_back(PositionedToken{j, *token});
      token_at[j] = *token;
    }
    for (WordPositions& word : reconstruct_words(tokens, model.special_tokens)) {
      WordExplanation entry;
      entry.word = word.word;
      for (size_t position : word.positions) entry.pieces.emplace_back(token_at[position]);
      // A list of one word makes an empty result mean that this word was dropped.
      std::vector<WordPositions> kept = filter_words({word}, model.stopwords, model.punctuation);
      entry.kept = !kept.empty();
      if (entry.kept) {
        entry.stem = std::move(stem_words(std::move(kept), model.stemmer).front().word);
        entry.index = word_index(entry.stem);
        auto value = value_of.find(entry.index);
        // An index missing from the vector leaves the value at 0.
        if (value != value_of.end()) entry.value = value->second;
      }
      explained.push_back(std::move(entry));
    }
    return {};
  };
  if (auto status = run_planned(model, {text}, DEFAULT_BATCH_LIMITS, explain_run); !status.ok()) {
    return forward_error(std::move(status));
  }
  return explained;
}

}  // namespace vesk
