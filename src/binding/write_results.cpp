/*
 * Composes JavaScript results from small writers that all hand back either a value or a failure.
 * The array writer calls one of them per item, set_field takes a writer's result directly, and the
 * object writers nest these two, so a failure deep inside comes out at the top instead of a value.
 * Counted documents reuse the embedding and term writers, which keeps those shapes the same
 * wherever they appear.
 */
#include "binding/write_results.h"

#include <string_view>

#include "binding/type_names.h"

namespace vesk::binding {
namespace {

constexpr std::string_view EXPECTED_U32 = "u32";

Failure<BindingError> conversion_failure(napi_status status, std::string_view expected) {
  return napi_failure(status, "Failed to convert " + std::string(expected) + " into napi value");
}

// Counts stay unsigned, unlike indices: 3000000000 arrives as 3000000000 here but as -1294967296
// from write_index.
BindingResult<napi_value> write_count(napi_env env, uint32_t count) {
  napi_value value = nullptr;
  const napi_status status = napi_create_uint32(env, count, &value);
  if (status != napi_ok) return conversion_failure(status, EXPECTED_U32);
  return value;
}

}  // namespace

BindingResult<napi_value> write_float(napi_env env, float number) {
  napi_value value = nullptr;
  const napi_status status = napi_create_double(env, static_cast<double>(number), &value);
  if (status != napi_ok) return conversion_failure(status, EXPECTED_F64);
  return value;
}

BindingResult<napi_value> write_index(napi_env env, uint32_t index) {
  napi_value value = nullptr;
  const napi_status status = napi_create_int32(env, static_cast<int32_t>(index), &value);
  if (status != napi_ok) return conversion_failure(status, EXPECTED_I32);
  return value;
}

// Taking the result rather than a bare value lets a writer call stand as the argument; a failed
// one is passed on before the object is touched.
BindingStatus set_field(napi_env env, napi_value object, const char* name, BindingResult<napi_value> value) {
  if (!value) return forward_error(std::move(value));
  const napi_status status = napi_set_named_property(env, object, name, *value);
  if (status != napi_ok) return napi_failure(status, "Failed to set property with field `" + std::string(name) + "`");
  return {};
}

BindingResult<napi_value> new_object(napi_env env) {
  napi_value object = nullptr;
  const napi_status status = napi_create_object(env, &object);
  if (status != napi_ok) return napi_failure(status, "");
  return object;
}

BindingResult<napi_value> write_embedding(napi_env env, const SparseEmbedding& embedding) {
  auto object = new_object(env);
  if (!object) return object;
  BindingStatus done = set_field(env, *object, "indices", write_array(env, embedding.indices, write_index));
  // The writer call sits behind the condition, so after a failed field no further array is built
  // and the first error is kept.
  if (done) done = set_field(env, *object, "values", write_array(env, embedding.values, write_float));
  if (!done) return forward_error(std::move(done));
  return object;
}

BindingResult<napi_value> write_term_count(napi_env env, const TermCounts& terms) {
  auto object = new_object(env);
  if (!object) return object;
  BindingStatus done = set_field(env, *object, "indices", write_array(env, terms.indices, write_index));
  if (done) done = set_field(env, *object, "counts", write_array(env, terms.counts, write_count));
  if (done) done = set_field(env, *object, "length", write_count(env, terms.length));
  if (!done) return forward_error(std::move(done));
  return object;
}

BindingResult<napi_value> write_embeddings(napi_env env, const std::vector<SparseEmbedding>& embeddings) {
  return write_array(env, embeddings, write_embedding);
}

BindingResult<napi_value> write_term_counts(napi_env env, const std::vector<TermCounts>& all) {
  return write_array(env, all, write_term_count);
}

// The count comes from `vectors`, and `terms` is read at the same k, so the two must run parallel,
// with a term entry for each vector.
BindingResult<napi_value> write_counted_documents(napi_env env, const CountedDocuments& documents) {
  // The return type is spelled out because the forwarded error has to convert to the same type as
  // `object`.
  return write_indexed(env, documents.vectors.size(), [&](size_t k) -> BindingResult<napi_value> {
    auto object = new_object(env);
    if (!object) return object;
    BindingStatus done = set_field(env, *object, "vector", write_embedding(env, documents.vectors[k]));
    if (done) done = set_field(env, *object, "terms", write_term_count(env, documents.terms[k]));
    if (!done) return forward_error(std::move(done));
    return object;
  });
}

}  // namespace vesk::binding
