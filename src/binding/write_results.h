// The result values of the methods: one array writer, and the objects of each kind.
//
// Every writer creates each array at its final length and fills it in order; a failure
// names the failing call ("Failed to create napi Array", "Failed to set element with
// index `k`", "Failed to convert i32 into napi value", "Failed to set property with
// field `name`", ...) and leaves the partial value to the GC.
//
// Thread-safety: creates JavaScript values; only on the environment's JavaScript thread.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "binding/binding_error.h"
#include "scoring/document_terms.h"
#include "scoring/term_counts.h"
#include "vesk/sparse_embedding.h"

namespace vesk::binding {

// An Array of `count` elements, element k being item_at(k), in order.
template <typename ItemAt>
BindingResult<napi_value> write_indexed(napi_env env, size_t count, ItemAt&& item_at) {
  napi_value array = nullptr;
  const napi_status status = napi_create_array_with_length(env, count, &array);
  if (status != napi_ok) return napi_failure(status, "Failed to create napi Array");
  for (size_t k = 0; k < count; ++k) {
    BindingResult<napi_value> value = item_at(k);
    if (!value) return forward_error(std::move(value));
    const napi_status set = napi_set_element(env, array, static_cast<uint32_t>(k), *value);
    if (set != napi_ok) return napi_failure(set, "Failed to set element with index `" + std::to_string(k) + "`");
  }
  return array;
}

// An Array holding write_item(env, item) for each item, in order.
template <typename T, typename Writer>
BindingResult<napi_value> write_array(napi_env env, const std::vector<T>& items, Writer&& write_item) {
  return write_indexed(env, items.size(), [&](size_t k) { return write_item(env, items[k]); });
}

// An index as a signed 32-bit integer (2147483648 arrives as -2147483648), and a float widened
// exactly to a double; a failure says "Failed to convert i32/f64 into napi value".
BindingResult<napi_value> write_index(napi_env env, uint32_t index);
BindingResult<napi_value> write_float(napi_env env, float number);

// Sets `object[name]` to `value`, or passes on the failure that made `value`.
BindingStatus set_field(napi_env env, napi_value object, const char* name, BindingResult<napi_value> value);

// A new plain object; fails with the call's status and an empty message.
BindingResult<napi_value> new_object(napi_env env);

// `{ indices, values }`: an index as a signed 32-bit integer (2147483648 arrives as
// -2147483648), a value as the float widened exactly to a double.
BindingResult<napi_value> write_embedding(napi_env env, const SparseEmbedding& embedding);

// `{ indices, counts, length }`: indices as write_embedding writes them, counts and
// length as unsigned 32-bit integers.
BindingResult<napi_value> write_term_count(napi_env env, const TermCounts& terms);

BindingResult<napi_value> write_embeddings(napi_env env, const std::vector<SparseEmbedding>& embeddings);
BindingResult<napi_value> write_term_counts(napi_env env, const std::vector<TermCounts>& all);
// One `{ vector, terms }` per text: vector as write_embedding, terms as write_term_count.
BindingResult<napi_value> write_counted_documents(napi_env env, const CountedDocuments& documents);

}  // namespace vesk::binding
