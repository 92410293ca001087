// write_embeddings: a list of SparseEmbedding as the JavaScript result array.
//
// Thread-safety: creates JavaScript values; only on the environment's JavaScript thread.
#pragma once

#include <node_api.h>

#include <vector>

#include "binding/binding_error.h"
#include "vesk/sparse_embedding.h"

namespace vesk::binding {

// An Array with one plain object per embedding, in order, whose own properties are
// `indices` then `values`: Arrays of numbers created at their final lengths. An index
// is written as a signed 32-bit integer (2147483648 arrives as -2147483648); a value is
// the float widened exactly to a double. A failure leaves the partial array to the GC.
BindingResult<napi_value> write_embeddings(napi_env env, const std::vector<SparseEmbedding>& embeddings);

}  // namespace vesk::binding
