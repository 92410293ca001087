/*
 * Turns texts into sparse vectors by running the model in groups and weighing each text's
 * attention. Both embed_documents overloads lead to embed_documents_within, which passes a
 * callback to run_batches; the callback writes each group's vectors into a result list shared by
 * the whole call. On failure that list is dropped, so callers get every vector or an error.
 */
#include "scoring/document_embedding.h"

#include <utility>

#include "scoring/batch_inference.h"
#include "scoring/document_weighting.h"

namespace vesk {

Result<std::vector<SparseEmbedding>> embed_documents(const VeskModel& model,
                                                     const std::vector<std::string>& texts) {
  return embed_documents_within(model, texts, MAX_ATTENTION_BYTES, nullptr);
}

Result<std::vector<SparseEmbedding>> embed_documents(const VeskModel& model, const std::vector<std::string>& texts,
                                                     RunControl* control) {
  return embed_documents_within(model, texts, MAX_ATTENTION_BYTES, control);
}

Result<std::vector<SparseEmbedding>> embed_documents_within(const VeskModel& model,
                                                            const std::vector<std::string>& texts,
                                                            uint64_t max_attention_bytes, RunControl* control) {
  // Sized up front because groups fill their slots by index.
  std::vector<SparseEmbedding> embeddings(texts.size());
  const DocumentRules rules = document_rules(model);
  auto weigh_group = [&](BatchOutput&& output, size_t first_text) -> Status {
    const std::vector<int64_t>& shape = output.attention.shape();
    // The view borrows the tensor's data, which lives as long as output does, so it must not
    // outlast this callback.
    const AttentionView view{output.attention.data(), static_cast<size_t>(shape[0]), static_cast<size_t>(shape[1]),
                             static_cast<size_t>(shape[2]), static_cast<size_t>(shape[3])};
    for (size_t i = 0; i < output.encoded.size(); ++i) {
      // i counts within the group: if the first group held 3 texts, the second has first_text 3
      // and its i = 1 fills slot 4.
      embeddings[first_text + i] =
          weigh_document(view, i, output.encoded[i].ids, output.encoded[i].attention_mask, rules);
    }
    return {};
  };
  if (auto status = run_batches(model, texts, max_attention_bytes, weigh_group, control); !status.ok()) {
    return fail(status.error().message);
  }
  return embeddings;
}

}  // namespace vesk
