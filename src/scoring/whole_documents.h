// embed_whole_documents: each document's vector and term counts over the whole of its
// text, not only the encoder's first window of it.
//
// Thread-safety: reads the model only; callable from any thread. `progress` is called
// on the calling thread.
#pragma once

#include <string>
#include <vector>

#include "model/run_control.h"
#include "model/vesk_model.h"
#include "scoring/batch_inference.h"
#include "scoring/document_terms.h"
#include "scoring/token_windows.h"
#include "vesk/result.h"

namespace vesk {

// Per text, in input order:
// - terms: the TermCounts of the whole text (count_token_terms of all its tokens),
//   read in pieces, so a text costs one piece's tokens and its counts besides itself;
// - vectors: the text's ids cut into windows of the encoder's length (the truncation's
//   maximum less the special tokens; the whole text when the tokenizer does not
//   truncate) by plan_windows (scoring/token_windows.h), each window wrapped in the
//   special tokens and weighed as embed_documents weighs a text, each index keeping
//   its largest value over the windows. A text that fits one window gets exactly
//   embed_documents' vector; a longer one's entries are in ascending index order.
//   Only the ids of the first max_windows windows' reach are held.
// The windows of all texts are run together, planned by length (run_planned_encoded
// with `limits`). `progress` (may be empty) gets the number of texts whose windows are
// all done, after each run in which it grew. Fails with "Failed to encode batch: ..."
// for a text the tokenizer rejects, as embed_documents does, and with
// CANCELLED_MESSAGE once `control` (may be nullptr) is cancelled.
Result<CountedDocuments> embed_whole_documents(const VeskModel& model, const std::vector<std::string>& texts,
                                               const WindowOptions& windows, RunControl* control,
                                               const DocumentProgress& progress = {},
                                               const BatchLimits& limits = DEFAULT_BATCH_LIMITS);

}  // namespace vesk
