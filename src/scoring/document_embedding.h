// embed_documents: attention-weighted sparse vectors for documents.
//
// Thread-safety: reads the model only; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/run_control.h"
#include "model/vesk_model.h"
#include "scoring/batch_inference.h"
#include "vesk/result.h"
#include "vesk/sparse_embedding.h"

namespace vesk {

// One vector per text, in input order. An empty list gives an empty result without
// running the model. The list is encoded once and run in groups of texts of similar
// token counts (run_planned with DEFAULT_BATCH_LIMITS, scoring/batch_inference.h),
// each padded to its own longest text; a text's vector does not depend on the other
// texts of the call.
Result<std::vector<SparseEmbedding>> embed_documents(const VeskModel& model, const std::vector<std::string>& texts);
// Same, stopped by `control` (may be nullptr): once it is cancelled the call fails
// with CANCELLED_MESSAGE as soon as it notices and skips the rest of the work.
Result<std::vector<SparseEmbedding>> embed_documents(const VeskModel& model, const std::vector<std::string>& texts,
                                                     RunControl* control);

// Same with other bounds on the runs (tests, benchmarks).
Result<std::vector<SparseEmbedding>> embed_documents_planned(const VeskModel& model,
                                                             const std::vector<std::string>& texts,
                                                             const BatchLimits& limits, RunControl* control = nullptr);

}  // namespace vesk
