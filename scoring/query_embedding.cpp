/*
 * Builds query vectors from the tokenizer and word pipeline, with no session run. Each text is
 * encoded, its tokens are joined into words, filtered and stemmed, and the stems' indices become
 * entries of value 1. Texts are handled one after another, and the first encoding error or noticed
 * cancellation ends the call without results.
 */
#include "scoring/query_embedding.h"

#include <unordered_set>
#include <utility>

#include "scoring/word_pipeline.h"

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
    // embeddings.size() equals the number of texts finished, so the control is looked at before
    // texts 0, 64, 128 and so on.
    if (control != nullptr && embeddings.size() % CANCEL_CHECK_EVERY == 0 && control->cancelled()) {
      return fail(CANCELLED_MESSAGE);
    }
    auto encoding = model.tokenizer.encode(text, true);
    if (!encoding.ok()) return fail("Failed to encode query: " + encoding.error().message);
    std::vector<PositionedToken> tokens;
    tokens.reserve(encoding->tokens.size());
    for (size_t j = 0; j < encoding->tokens.size(); ++j) {
      // The position must be the token's place in the encoding, so it is recorded before words are
      // joined and filtered.
      tokens.push_back(PositionedToken{j, std::move(encoding->tokens[j])});
    }
    const std::vector<WordPositions> stems = stem_words(
        filter_words(reconstruct_words(std::move(tokens), model.special_tokens), model.stopwords, model.punctuation),
        model.stemmer);
    // The set merges repeated indices, so a stem occurring twice yields one entry. The order of
    // the resulting indices is unspecified.
    std::unordered_set<uint32_t> indices;
    indices.reserve(stems.size());
    for (const WordPositions& stem : stems) indices.insert(word_index(stem.word));
    SparseEmbedding embedding;
    embedding.indices.assign(indices.begin(), indices.end());
    // Sized from the deduplicated indices, not from stems, to keep both arrays the same length. A
    // text with no stems left still adds an empty vector, preserving one result per text.
    embedding.values.assign(embedding.indices.size(), 1.0f);
    embeddings.push_back(std::move(embedding));
  }
  return embeddings;
}

}  // namespace vesk
