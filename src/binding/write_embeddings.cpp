/*
 * Builds the result from the outside in: the outer array is created first, then each embedding
 * becomes an object whose two number arrays are filled element by element. The same template fills
 * both arrays, and the element type picks the conversion. The first Node-API call that fails ends
 * the whole build, and its error goes up to the caller in place of the array.
 */
#include "binding/write_embeddings.h"

#include <cstdint>
#include <string>

#include "binding/type_names.h"

namespace vesk::binding {
namespace {

Failure<BindingError> set_element_failure(napi_status status, size_t index) {
  return napi_failure(status, "Failed to set element with index `" + std::to_string(index) + "`");
}

// Values from 2147483648 up turn negative in the cast: 3000000000 becomes 3000000000 - 4294967296
// = -1294967296.
napi_status create_number(napi_env env, uint32_t index, napi_value* result) {
  return napi_create_int32(env, static_cast<int32_t>(index), result);
}

// A JavaScript number is a double, so the float's own rounding becomes visible: 0.1f arrives as
// 0.10000000149011612.
napi_status create_number(napi_env env, float value, napi_value* result) {
  return napi_create_double(env, static_cast<double>(value), result);
}

// `expected` only fills the failure text and must be kept in step with T, since T alone chooses
// the conversion. An empty vector gives an empty array.
template <typename T>
BindingResult<napi_value> write_numbers(napi_env env, const std::vector<T>& numbers, std::string_view expected) {
  napi_value array = nullptr;
  napi_status status = napi_create_array_with_length(env, numbers.size(), &array);
  if (status != napi_ok) return napi_failure(status, "Failed to create napi Array");
  for (size_t k = 0; k < numbers.size(); ++k) {
    napi_value number = nullptr;
    status = create_number(env, numbers[k], &number);
    if (status != napi_ok) {
      return napi_failure(status, "Failed to convert " + std::string(expected) + " into napi value");
    }
    status = napi_set_element(env, array, static_cast<uint32_t>(k), number);
    if (status != napi_ok) return set_element_failure(status, k);
  }
  return array;
}

BindingStatus set_property(napi_env env, napi_value object, const char* name, napi_value value) {
  const napi_status status = napi_set_named_property(env, object, name, value);
  if (status != napi_ok) {
    return napi_failure(status, "Failed to set property with field `" + std::string(name) + "`");
  }
  return {};
}

BindingResult<napi_value> write_embedding(napi_env env, const SparseEmbedding& embedding) {
  napi_value object = nullptr;
  const napi_status status = napi_create_object(env, &object);
  if (status != napi_ok) return napi_failure(status, "");
  auto indices = write_numbers(env, embedding.indices, EXPECTED_I32);
  if (!indices) return fail_with(std::move(indices).error());
  // String keys keep their insertion order, so this must stay ahead of `values` for scripts that
  // list the keys.
  if (auto set = set_property(env, object, "indices", *indices); !set) return fail_with(std::move(set).error());
  auto values = write_numbers(env, embedding.values, EXPECTED_F64);
  if (!values) return fail_with(std::move(values).error());
  if (auto set = set_property(env, object, "values", *values); !set) return fail_with(std::move(set).error());
  return object;
}

}  // namespace

BindingResult<napi_value> write_embeddings(napi_env env, const std::vector<SparseEmbedding>& embeddings) {
  napi_value array = nullptr;
  const napi_status status = napi_create_array_with_length(env, embeddings.size(), &array);
  if (status != napi_ok) return napi_failure(status, "Failed to create napi Array");
  for (size_t position = 0; position < embeddings.size(); ++position) {
    auto object = write_embedding(env, embeddings[position]);
    if (!object) return fail_with(std::move(object).error());
    const napi_status set = napi_set_element(env, array, static_cast<uint32_t>(position), *object);
    if (set != napi_ok) return set_element_failure(set, position);
  }
  return array;
}

}  // namespace vesk::binding
