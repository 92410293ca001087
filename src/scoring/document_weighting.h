// Document weighting: one text's sparse vector from its token ids, its attention
// mask and the attention that the model's last layer pays from the text's first
// token, averaged over the heads.
//
// All arithmetic is single precision, in a fixed order: heads summed from h = 0,
// divided by the head count, multiplied by the mask; a word's pieces summed in
// position order; each stem keeps its strongest occurrence (never below 0, NaN
// ignored); value = powf(logf(weight + 1), alpha).
//
// Thread-safety: pure functions of their arguments; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/english_stemmer.h"
#include "model/vesk_model.h"
#include "vesk/sparse_embedding.h"

namespace vesk {

// Read-only view of an attention tensor [texts, heads, queries, keys], row-major.
struct AttentionView {
  const float* data = nullptr;
  size_t texts = 0;
  size_t heads = 0;
  size_t queries = 0;
  size_t keys = 0;
};

// Spells a token id as the vocabulary does; nullopt for an id it lacks.
using TokenSpelling = std::function<std::optional<std::string_view>(uint32_t id)>;

// What the document path reads from a model besides the attention.
struct DocumentRules {
  TokenSpelling token_of;
  const std::vector<std::string>& special_tokens;
  const std::vector<std::string>& stopwords;
  const std::vector<std::string>& punctuation;
  const EnglishStemmer& stemmer;
  float alpha;
};

DocumentRules document_rules(const VeskModel& model);

// Weight of each position j of text `text`: (sum over h of A[text, h, 0, j]) / heads
// * mask[j], for j below min(keys, mask size). Requires text < attention.texts.
// With no head or no query row every weight is 0.
std::vector<float> token_weights(const AttentionView& attention, size_t text, std::span<const uint32_t> attention_mask);

// The sparse vector of text `text`, whose encoding is `ids` with `attention_mask`.
// Every position of `ids`, special and padding ones included, becomes a token; an id
// token_of cannot spell is left out (its position belongs to no word), and a
// position beyond the weights adds nothing to its word.
SparseEmbedding weigh_document(const AttentionView& attention, size_t text, std::span<const uint32_t> ids,
                               std::span<const uint32_t> attention_mask, const DocumentRules& rules);

}  // namespace vesk
