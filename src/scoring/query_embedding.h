// embed_queries: model-free query vectors (value 1 for every stem).
//
// Thread-safety: reads the model only; callable from any thread.
#pragma once

#include <string>
#include <vector>

#include "model/run_control.h"
#include "model/vesk_model.h"
#include "vesk/result.h"
#include "vesk/sparse_embedding.h"

namespace vesk {

// One vector per text, in input order; every value is exactly 1. The indices are
// those of count_text_terms (scoring/term_counts.h), in the same order.
Result<std::vector<SparseEmbedding>> embed_queries(const VeskModel& model, const std::vector<std::string>& texts);
// Same, stopped by `control` (may be nullptr): once it is cancelled the call fails
// with CANCELLED_MESSAGE within a few texts and skips the rest.
Result<std::vector<SparseEmbedding>> embed_queries(const VeskModel& model, const std::vector<std::string>& texts,
                                                   RunControl* control);

}  // namespace vesk
