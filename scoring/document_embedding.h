// embed_documents: attention-weighted sparse vectors for documents.
//
// Thread-safety: reads the model only; callable from any thread.
#pragma once

#include <string>
#include <vector>

#include "vesk/result.h"
#include "vesk/sparse_embedding.h"
#include "vesk/vesk_model.h"

namespace vesk {

// One vector per text, in input order. An empty list gives an empty result without
// running the model.
Result<std::vector<SparseEmbedding>> embed_documents(const VeskModel& model,
                                                     const std::vector<std::string>& texts);

}  // namespace vesk
