// embed_documents: attention-weighted sparse vectors for documents.
//
// Thread-safety: reads the model only; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/run_control.h"
#include "vesk/result.h"
#include "vesk/sparse_embedding.h"
#include "model/vesk_model.h"

namespace vesk {

// One vector per text, in input order. An empty list gives an empty result without
// running the model. The list is encoded once and run once; only a list whose
// attention output would exceed MAX_ATTENTION_BYTES (scoring/batch_inference.h) is
// run in consecutive groups, each padded to its own longest text.
Result<std::vector<SparseEmbedding>> embed_documents(const VeskModel& model,
                                                     const std::vector<std::string>& texts);
// Same, stopped by `control` (may be nullptr): once it is cancelled the call fails
// with CANCELLED_MESSAGE as soon as it notices and skips the rest of the work.
Result<std::vector<SparseEmbedding>> embed_documents(const VeskModel& model, const std::vector<std::string>& texts,
                                                     RunControl* control);

// Same with another bound on one run's attention output (tests, benchmarks).
Result<std::vector<SparseEmbedding>> embed_documents_within(const VeskModel& model,
                                                            const std::vector<std::string>& texts,
                                                            uint64_t max_attention_bytes,
                                                            RunControl* control = nullptr);

}  // namespace vesk
