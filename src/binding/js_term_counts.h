// termCounts(texts): per text `{ indices, counts, length }`, the stem indices exactly as
// queryEmbed gives them (same order), how often each occurs, and the number of kept
// words. No model run. Arguments are read and rejected as for queryEmbed; the Promise
// form reads them the same way and rejects instead of throwing.
//
// Thread-safety: a Node-API callback; on the environment's JavaScript thread only.
#pragma once

#include <node_api.h>

#include <vector>

#include "binding/async_call.h"
#include "binding/binding_error.h"
#include "scoring/term_counts.h"

namespace vesk::binding {

napi_value term_counts(napi_env env, napi_callback_info info);

// termCountsAsync(texts, options): a Promise of what termCounts gives, computed on the
// libuv pool; failures reject, and options.signal cancels as for embedAsync.
extern const AsyncMethod<std::vector<TermCounts>> TERM_COUNTS_ASYNC;

}  // namespace vesk::binding
