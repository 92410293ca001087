// count_terms: per text, the distinct stem indices of the word pipeline with how often
// each occurs and the number of kept words, for term-frequency rankers. No model run.
//
// Thread-safety: reads the model only; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/vesk_model.h"
#include "scoring/word_pipeline.h"
#include "vesk/result.h"

namespace vesk {

struct TermCounts {
  std::vector<uint32_t> indices;  // distinct, in the order of first occurrence in the text
  std::vector<uint32_t> counts;   // counts[k]: kept words whose stem has index indices[k]
  uint32_t length = 0;            // kept words (after stopword and punctuation filtering)
};

// The terms of one text, encoded alone as a query is: words rebuilt from the pieces,
// filtered, stemmed and indexed exactly as both vector kinds do. Stems sharing an
// index are counted together. Fails with "Failed to encode query: ..." when the
// tokenizer rejects the text. The query path takes its index list from here.
Result<TermCounts> count_text_terms(const VeskModel& model, const std::string& text);

// The terms of an encoded text's tokens (special tokens included, as the encoding
// gives them). Throws std::bad_alloc as stem_words does.
TermCounts count_token_terms(const VeskModel& model, const std::vector<PositionedToken>& tokens);

// count_text_terms of each text, in input order; the first failing text ends the call.
Result<std::vector<TermCounts>> count_terms(const VeskModel& model, const std::vector<std::string>& texts);

}  // namespace vesk
