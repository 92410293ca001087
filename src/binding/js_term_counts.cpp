#include "binding/js_term_counts.h"

#include <cstdint>
#include <string>
#include <utility>

#include "binding/async_call.h"
#include "binding/callback_guard.h"
#include "binding/method_call.h"
#include "binding/read_texts.h"
#include "binding/type_names.h"
#include "model/run_control.h"

namespace vesk::binding {
namespace {

constexpr std::string_view EXPECTED_U32 = "u32";

Failure<BindingError> set_element_failure(napi_status status, size_t index) {
  return napi_failure(status, "Failed to set element with index `" + std::to_string(index) + "`");
}

BindingStatus set_property(napi_env env, napi_value object, const char* name, napi_value value) {
  const napi_status status = napi_set_named_property(env, object, name, value);
  if (status != napi_ok) return napi_failure(status, "Failed to set property with field `" + std::string(name) + "`");
  return {};
}

// `as_signed`: indices arrive as signed 32-bit numbers, counts as unsigned ones.
BindingResult<napi_value> write_u32s(napi_env env, const std::vector<uint32_t>& numbers, bool as_signed) {
  napi_value array = nullptr;
  napi_status status = napi_create_array_with_length(env, numbers.size(), &array);
  if (status != napi_ok) return napi_failure(status, "Failed to create napi Array");
  for (size_t k = 0; k < numbers.size(); ++k) {
    napi_value number = nullptr;
    status = as_signed ? napi_create_int32(env, static_cast<int32_t>(numbers[k]), &number)
                       : napi_create_uint32(env, numbers[k], &number);
    if (status != napi_ok) {
      return napi_failure(
          status, "Failed to convert " + std::string(as_signed ? EXPECTED_I32 : EXPECTED_U32) + " into napi value");
    }
    status = napi_set_element(env, array, static_cast<uint32_t>(k), number);
    if (status != napi_ok) return set_element_failure(status, k);
  }
  return array;
}

BindingResult<napi_value> write_one(napi_env env, const TermCounts& terms) {
  napi_value object = nullptr;
  napi_status status = napi_create_object(env, &object);
  if (status != napi_ok) return napi_failure(status, "");
  auto indices = write_u32s(env, terms.indices, true);
  if (!indices) return fail_with(std::move(indices).error());
  if (auto set = set_property(env, object, "indices", *indices); !set) return fail_with(std::move(set).error());
  auto counts = write_u32s(env, terms.counts, false);
  if (!counts) return fail_with(std::move(counts).error());
  if (auto set = set_property(env, object, "counts", *counts); !set) return fail_with(std::move(set).error());
  napi_value length = nullptr;
  status = napi_create_uint32(env, terms.length, &length);
  if (status != napi_ok)
    return napi_failure(status, "Failed to convert " + std::string(EXPECTED_U32) + " into napi value");
  if (auto set = set_property(env, object, "length", length); !set) return fail_with(std::move(set).error());
  return object;
}

}  // namespace

BindingResult<napi_value> write_term_counts(napi_env env, const std::vector<TermCounts>& all) {
  napi_value array = nullptr;
  const napi_status status = napi_create_array_with_length(env, all.size(), &array);
  if (status != napi_ok) return napi_failure(status, "Failed to create napi Array");
  for (size_t position = 0; position < all.size(); ++position) {
    auto object = write_one(env, all[position]);
    if (!object) return fail_with(std::move(object).error());
    const napi_status set = napi_set_element(env, array, static_cast<uint32_t>(position), *object);
    if (set != napi_ok) return set_element_failure(set, position);
  }
  return array;
}

napi_value term_counts(napi_env env, napi_callback_info info) {
  return guard_callback(env, [&]() -> BindingResult<napi_value> {
    auto call = read_method_call(env, info);
    if (!call) return fail_with(std::move(call).error());
    auto texts = read_texts(env, call->argument);
    if (!texts) return fail_with(std::move(texts).error());
    auto counted = count_terms(*call->native->model, *texts);
    if (!counted) return generic_failure(std::move(counted).error().message);
    return write_term_counts(env, *counted);
  });
}

namespace {

// Texts counted between two looks at the control.
constexpr size_t CANCEL_CHECK_EVERY = 64;

Result<std::vector<TermCounts>> compute_term_counts(const VeskModel& model, const std::vector<std::string>& texts,
                                                    RunControl& control) {
  std::vector<TermCounts> all;
  all.reserve(texts.size());
  for (const std::string& text : texts) {
    if (all.size() % CANCEL_CHECK_EVERY == 0 && control.cancelled()) return fail(CANCELLED_MESSAGE);
    auto counted = count_text_terms(model, text);
    if (!counted) return fail_with(std::move(counted).error());
    all.push_back(std::move(*counted));
  }
  return all;
}

constexpr AsyncMethod<std::vector<TermCounts>> TERM_COUNTS_ASYNC{"termCountsAsync", compute_term_counts,
                                                                 write_term_counts};

}  // namespace

napi_value term_counts_async(napi_env env, napi_callback_info info) {
  return run_async_method(env, info, TERM_COUNTS_ASYNC);
}

}  // namespace vesk::binding
