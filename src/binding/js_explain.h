// explain(text): one entry per word of the text, in order, dropped words included:
// `{ word, pieces, kept, stem, index, value }`, with stem, index and value null for a
// dropped word; `value` is the one embed([text]) gives that word's index. A text that
// is not a string fails with StringExpected, as a text element of embed does.
//
// Thread-safety: a Node-API callback; on the environment's JavaScript thread only.
#pragma once

#include <node_api.h>

namespace vesk::binding {

napi_value explain(napi_env env, napi_callback_info info);

}  // namespace vesk::binding
