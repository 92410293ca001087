// The input-order plan that length-sorted runs replaced, kept for the benchmarks that
// compare the two: consecutive groups of texts in input order, each bounded only by
// its attention_6 bytes and padded to its own longest text.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/vesk_model.h"
#include "scoring/batch_inference.h"
#include "scoring/document_weighting.h"
#include "vesk/result.h"
#include "vesk/sparse_embedding.h"

namespace vesk::bench {

// The most attention_6 bytes one run of the input-order plan produced.
inline constexpr uint64_t MAX_ATTENTION_BYTES = uint64_t{256} << 20;

// texts x heads x length^2 floats, UINT64_MAX on overflow.
inline uint64_t attention_bytes(uint64_t texts, uint64_t heads, uint64_t length) {
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(texts, heads, &bytes) || __builtin_mul_overflow(bytes, length, &bytes) ||
      __builtin_mul_overflow(bytes, length, &bytes) || __builtin_mul_overflow(bytes, sizeof(float), &bytes)) {
    return UINT64_MAX;
  }
  return bytes;
}

// Sizes of the consecutive groups: each takes texts while its attention stays within
// `max_attention_bytes`; a text too large on its own makes a group by itself.
inline std::vector<size_t> plan_groups(const std::vector<size_t>& lengths, uint64_t heads,
                                       uint64_t max_attention_bytes) {
  std::vector<size_t> groups;
  size_t count = 0;
  size_t longest = 0;
  for (size_t length : lengths) {
    if (count > 0 && attention_bytes(count + 1, heads, std::max(longest, length)) > max_attention_bytes) {
      groups.push_back(count);
      count = 0;
      longest = 0;
    }
    ++count;
    longest = std::max(longest, length);
  }
  if (count > 0) groups.push_back(count);
  return groups;
}

// Token counts of `texts` as the document path encodes them.
inline Result<std::vector<size_t>> token_counts(const VeskModel& model, const std::vector<std::string>& texts) {
  auto encodings = model.tokenizer.encode_batch(texts, true, {.padding = false, .token_strings = false});
  if (!encodings.ok()) return fail("Failed to encode batch: " + encodings.error().message);
  std::vector<size_t> lengths;
  lengths.reserve(encodings->size());
  for (const auto& encoding : *encodings) lengths.push_back(encoding.ids.size());
  return lengths;
}

// The vectors of `texts` under the input-order plan (heads as model_shape gives them):
// each group is run with run_batch, which encodes it again and pads it to its longest.
inline Result<std::vector<SparseEmbedding>> embed_documents_within(const VeskModel& model,
                                                                   const std::vector<std::string>& texts,
                                                                   uint64_t max_attention_bytes) {
  std::vector<SparseEmbedding> embeddings(texts.size());
  if (texts.empty()) return embeddings;
  auto lengths = token_counts(model, texts);
  if (!lengths.ok()) return fail(lengths.error().message);
  const DocumentRules rules = document_rules(model);
  size_t first = 0;
  for (size_t size : plan_groups(*lengths, model_shape(model).heads, max_attention_bytes)) {
    const std::vector<std::string> group(texts.begin() + static_cast<ptrdiff_t>(first),
                                         texts.begin() + static_cast<ptrdiff_t>(first + size));
    auto output = run_batch(model, group);
    if (!output.ok()) return fail(output.error().message);
    const std::vector<int64_t>& shape = output->attention.shape();
    const AttentionView view{output->attention.data(), static_cast<size_t>(shape[0]), static_cast<size_t>(shape[1]),
                             static_cast<size_t>(shape[2]), static_cast<size_t>(shape[3])};
    for (size_t i = 0; i < size; ++i) {
      embeddings[first + i] = weigh_document(view, i, output->encoded[i].ids, output->encoded[i].attention_mask, rules);
    }
    first += size;
  }
  return embeddings;
}

}  // namespace vesk::bench
