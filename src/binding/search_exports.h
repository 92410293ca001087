// The search core's functions on the module's exports, as `exports.searchCore`:
//   search(request, source)       the k best hits of an index (binding/search_source.h)
//   encodeBatch(batch, numbersOf) the posting rows, document entries and rises of df of an add
//   mergeRows(rows, dead, renumber?)  one row from a term's rows without the dead documents
//   mergeAdds(adds, dead)         each term's rows of some adds (as encodeBatch gave them) merged
//   decodeEntries(entries)        a document's { terms, counts }
//   idf(n, df), queryWordWeight(count), bm25Term(idf, count, length, average)
//   feedbackWords(terms, weights, best, settings)  the weighted words of a feedback ranking
// Every function is synchronous; a failure throws (a source function's exception unchanged).
//
// Thread-safety: on the environment's JavaScript thread only.
#pragma once

#include <node_api.h>

#include "binding/binding_error.h"

namespace vesk::binding {

// Puts `searchCore` on `exports`.
BindingStatus define_search_exports(napi_env env, napi_value exports);

}  // namespace vesk::binding
