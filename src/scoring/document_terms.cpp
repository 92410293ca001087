/*
 * Computes document vectors together with optional term counts from a single encoding. run_planned
 * delivers one run at a time to the callback, which weighs each row and, if asked, passes the
 * row's unmasked tokens to count_token_terms. Results go to input-order slots of one shared
 * struct, which is returned only if the whole plan succeeds.
 */
#include "scoring/document_terms.h"

#include <span>
#include <utility>

#include "scoring/batch_inference.h"
#include "scoring/document_weighting.h"
#include "scoring/word_pipeline.h"

namespace vesk {

Result<CountedDocuments> embed_documents_counted(const VeskModel& model, const std::vector<std::string>& texts,
                                                 bool with_terms, RunControl* control,
                                                 const DocumentProgress& progress) {
  CountedDocuments counted;
  counted.vectors.resize(texts.size());
  // Left empty without with_terms; the callback's early continue keeps it from being indexed then.
  if (with_terms) counted.terms.resize(texts.size());
  const DocumentRules rules = document_rules(model);
  size_t done = 0;
  auto weigh_run = [&](BatchOutput&& output, std::span<const size_t> text_indices) -> Status {
    const std::vector<int64_t>& shape = output.attention.shape();
    const AttentionView view{output.attention.data(), static_cast<size_t>(shape[0]), static_cast<size_t>(shape[1]),
                             static_cast<size_t>(shape[2]), static_cast<size_t>(shape[3])};
    for (size_t row = 0; row < output.encoded.size(); ++row) {
      const EncodedText& encoded = output.encoded[row];
      counted.vectors[text_indices[row]] = weigh_document(view, row, encoded.ids, encoded.attention_mask, rules);
      if (!with_terms) continue;
      // The text's own tokens: the run pads it with masked positions.
      std::vector<PositionedToken> tokens;
      tokens.reserve(encoded.ids.size());
      for (size_t j = 0; j < encoded.ids.size() && j < encoded.attention_mask.size(); ++j) {
        if (encoded.attention_mask[j] == 0) continue;
        // An id without a spelling is left out, as weigh_document does, so counts and vectors are
        // built from the same words.
        if (auto token = model.tokenizer.id_to_token(encoded.ids[j])) tokens.push_back(PositionedToken{j, *token});
      }
      counted.terms[text_indices[row]] = count_token_terms(model, tokens);
    }
    // A running total, not an input index: runs of 3 and then 2 texts report 3 and 5.
    done += output.encoded.size();
    // Calling an empty std::function would throw, hence the test.
    if (progress) progress(done);
    return {};
  };
  if (auto status = run_planned(model, texts, DEFAULT_BATCH_LIMITS, weigh_run, control); !status) {
    return forward_error(std::move(status));
  }
  return counted;
}

}  // namespace vesk
