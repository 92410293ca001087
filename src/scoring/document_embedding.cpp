/*
 * Turns documents into sparse vectors by passing the texts to run_planned and weighing the rows of
 * a run as soon as it ends. Both embed_documents overloads lead to embed_documents_planned with
 * the default limits. The callback fills a result vector captured by reference, so no attention
 * tensor has to be kept past its own run.
 */
#include "scoring/document_embedding.h"

#include <utility>

#include "scoring/batch_inference.h"
#include "scoring/document_weighting.h"

namespace vesk {

Result<std::vector<SparseEmbedding>> embed_documents(const VeskModel& model, const std::vector<std::string>& texts) {
  return embed_documents_planned(model, texts, DEFAULT_BATCH_LIMITS, nullptr);
}

Result<std::vector<SparseEmbedding>> embed_documents(const VeskModel& model, const std::vector<std::string>& texts,
                                                     RunControl* control) {
  return embed_documents_planned(model, texts, DEFAULT_BATCH_LIMITS, control);
}

Result<std::vector<SparseEmbedding>> embed_documents_planned(const VeskModel& model,
                                                             const std::vector<std::string>& texts,
                                                             const BatchLimits& limits, RunControl* control) {
  // Sized up front because runs come in token-count order: texts of 9, 3 and 5 tokens are planned
  // as 1, 2, 0, and text_indices leads each row back to its slot.
  std::vector<SparseEmbedding> embeddings(texts.size());
  const DocumentRules rules = document_rules(model);
  auto weigh_run = [&](BatchOutput&& output, std::span<const size_t> text_indices) -> Status {
    const std::vector<int64_t>& shape = output.attention.shape();
    // Borrows the tensor's memory, so the view must not outlive output.
    const AttentionView view{output.attention.data(), static_cast<size_t>(shape[0]), static_cast<size_t>(shape[1]),
                             static_cast<size_t>(shape[2]), static_cast<size_t>(shape[3])};
    for (size_t row = 0; row < output.encoded.size(); ++row) {
      embeddings[text_indices[row]] =
          weigh_document(view, row, output.encoded[row].ids, output.encoded[row].attention_mask, rules);
    }
    return {};
  };
  if (auto status = run_planned(model, texts, limits, weigh_run, control); !status.ok()) {
    return forward_error(std::move(status));
  }
  return embeddings;
}

}  // namespace vesk
