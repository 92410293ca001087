// explain_words: what the document path does with each word of one text.
//
// Thread-safety: reads the model only; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/vesk_model.h"
#include "vesk/result.h"

namespace vesk {

struct WordExplanation {
  std::string word;                 // rebuilt from its pieces
  std::vector<std::string> pieces;  // the tokens it was built from, as the vocabulary spells them
  bool kept = false;                // false for a stopword or a punctuation mark
  // Meaningful only when kept:
  std::string stem;
  uint32_t index = 0;
  float value = 0.0f;  // the value embed_documents gives `index` for this text
};

// One entry per word of `text` as the model sees it (after the tokenizer's
// truncation), in text order, dropped words included. Runs the document path once
// for the text alone, so every value equals the entry of embed_documents({text}) at
// that index (for stems sharing an index, the one value the vector keeps). Fails as
// embed_documents does.
Result<std::vector<WordExplanation>> explain_words(const VeskModel& model, const std::string& text);

}  // namespace vesk
