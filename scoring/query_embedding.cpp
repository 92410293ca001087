#include "scoring/query_embedding.h"

#include <utility>

#include "scoring/term_counts.h"

namespace vesk {

Result<std::vector<SparseEmbedding>> embed_queries(const VeskModel& model, const std::vector<std::string>& texts) {
  std::vector<SparseEmbedding> embeddings;
  embeddings.reserve(texts.size());
  for (const std::string& text : texts) {
    // One source for the index list, so that term counts and query vectors agree.
    auto terms = count_text_terms(model, text);
    if (!terms.ok()) return fail(std::move(terms).error().message);
    SparseEmbedding embedding;
    embedding.indices = std::move(terms->indices);
    embedding.values.assign(embedding.indices.size(), 1.0f);
    embeddings.push_back(std::move(embedding));
  }
  return embeddings;
}

}  // namespace vesk
