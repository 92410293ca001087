// embed_documents_counted: each document's vector and, when asked, its term counts,
// both from the one encoding the model runs on; and a report of the texts done.
//
// Thread-safety: reads the model only; callable from any thread. `progress` is called
// on the calling thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "model/run_control.h"
#include "model/vesk_model.h"
#include "scoring/term_counts.h"
#include "vesk/result.h"
#include "vesk/sparse_embedding.h"

namespace vesk {

struct CountedDocuments {
  std::vector<SparseEmbedding> vectors;  // one per text, as embed_documents gives them
  std::vector<TermCounts> terms;         // one per text when asked for, else empty
};

// Called after each model run with the number of texts finished so far (increasing,
// the last call with the number of texts; never for an empty list).
using DocumentProgress = std::function<void(size_t done)>;

// The vectors of embed_documents (scoring/document_embedding.h), bit for bit, and,
// with `with_terms`, each text's TermCounts equal to count_text_terms of the text:
// the tokens are those of the encoding that was run, so the text is tokenized once.
// `progress` may be empty; `control` may be nullptr and stops the call as it stops
// embed_documents. Fails as embed_documents does, the cause kept.
Result<CountedDocuments> embed_documents_counted(const VeskModel& model, const std::vector<std::string>& texts,
                                                 bool with_terms, RunControl* control,
                                                 const DocumentProgress& progress = {});

}  // namespace vesk
