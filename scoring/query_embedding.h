// embed_queries: model-free query vectors (value 1 for every stem).
//
// Thread-safety: reads the model only; callable from any thread.
#pragma once

#include <string>
#include <vector>

#include "vesk/result.h"
#include "vesk/sparse_embedding.h"
#include "model/vesk_model.h"

namespace vesk {

// One vector per text, in input order; every value is exactly 1.
Result<std::vector<SparseEmbedding>> embed_queries(const VeskModel& model,
                                                   const std::vector<std::string>& texts);

}  // namespace vesk
