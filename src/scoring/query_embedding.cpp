#include "scoring/query_embedding.h"

#include <utility>

#include "scoring/term_counts.h"

namespace vesk {

namespace {

// Texts embedded between two looks at the control.
constexpr size_t CANCEL_CHECK_EVERY = 64;

}  // namespace

Result<std::vector<SparseEmbedding>> embed_queries(const VeskModel& model, const std::vector<std::string>& texts) {
  return embed_queries(model, texts, nullptr);
}

Result<std::vector<SparseEmbedding>> embed_queries(const VeskModel& model, const std::vector<std::string>& texts,
                                                   RunControl* control) {
  std::vector<SparseEmbedding> embeddings;
  embeddings.reserve(texts.size());
  for (const std::string& text : texts) {
    if (control != nullptr && embeddings.size() % CANCEL_CHECK_EVERY == 0 && control->cancelled()) {
      return fail(CANCELLED_MESSAGE);
    }
    // One source for the index list, so that term counts and query vectors agree.
    auto terms = count_text_terms(model, text);
    if (!terms.ok()) return forward_error(std::move(terms));
    SparseEmbedding embedding;
    embedding.indices = std::move(terms->indices);
    embedding.values.assign(embedding.indices.size(), 1.0f);
    embeddings.push_back(std::move(embedding));
  }
  return embeddings;
}

}  // namespace vesk
