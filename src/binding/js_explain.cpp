#include "binding/js_explain.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "binding/callback_guard.h"
#include "binding/method_call.h"
#include "binding/read_string.h"
#include "binding/type_names.h"
#include "scoring/word_explanation.h"

namespace vesk::binding {
namespace {

BindingResult<napi_value> make_string(napi_env env, const std::string& text) {
  napi_value value = nullptr;
  const napi_status status = napi_create_string_utf8(env, text.data(), text.size(), &value);
  if (status != napi_ok)
    return napi_failure(status, "Failed to convert " + std::string(EXPECTED_STRING) + " into napi value");
  return value;
}

BindingResult<napi_value> make_null(napi_env env) {
  napi_value value = nullptr;
  const napi_status status = napi_get_null(env, &value);
  if (status != napi_ok) return napi_failure(status, "");
  return value;
}

BindingResult<napi_value> make_pieces(napi_env env, const std::vector<std::string>& pieces) {
  napi_value array = nullptr;
  napi_status status = napi_create_array_with_length(env, pieces.size(), &array);
  if (status != napi_ok) return napi_failure(status, "Failed to create napi Array");
  for (size_t k = 0; k < pieces.size(); ++k) {
    auto piece = make_string(env, pieces[k]);
    if (!piece) return fail_with(std::move(piece).error());
    status = napi_set_element(env, array, static_cast<uint32_t>(k), *piece);
    if (status != napi_ok) return napi_failure(status, "Failed to set element with index `" + std::to_string(k) + "`");
  }
  return array;
}

BindingResult<napi_value> make_entry(napi_env env, const WordExplanation& entry) {
  napi_value object = nullptr;
  napi_status status = napi_create_object(env, &object);
  if (status != napi_ok) return napi_failure(status, "");
  auto set = [&](const char* name, BindingResult<napi_value> value) -> BindingStatus {
    if (!value) return fail_with(std::move(value).error());
    const napi_status set_status = napi_set_named_property(env, object, name, *value);
    if (set_status != napi_ok) {
      return napi_failure(set_status, "Failed to set property with field `" + std::string(name) + "`");
    }
    return {};
  };
  auto number = [&](bool is_int, int32_t integer, double real) -> BindingResult<napi_value> {
    napi_value value = nullptr;
    const napi_status made = is_int ? napi_create_int32(env, integer, &value) : napi_create_double(env, real, &value);
    if (made != napi_ok) {
      return napi_failure(
          made, "Failed to convert " + std::string(is_int ? EXPECTED_I32 : EXPECTED_F64) + " into napi value");
    }
    return value;
  };
  auto boolean = [&](bool flag) -> BindingResult<napi_value> {
    napi_value value = nullptr;
    const napi_status made = napi_get_boolean(env, flag, &value);
    if (made != napi_ok) return napi_failure(made, "");
    return value;
  };
  BindingStatus done = set("word", make_string(env, entry.word));
  if (done) done = set("pieces", make_pieces(env, entry.pieces));
  if (done) done = set("kept", boolean(entry.kept));
  if (done) done = set("stem", entry.kept ? make_string(env, entry.stem) : make_null(env));
  if (done) done = set("index", entry.kept ? number(true, static_cast<int32_t>(entry.index), 0) : make_null(env));
  if (done) done = set("value", entry.kept ? number(false, 0, static_cast<double>(entry.value)) : make_null(env));
  if (!done) return fail_with(std::move(done).error());
  return object;
}

}  // namespace

napi_value explain(napi_env env, napi_callback_info info) {
  return guard_callback(env, [&]() -> BindingResult<napi_value> {
    auto call = read_method_call(env, info);
    if (!call) return fail_with(std::move(call).error());
    auto text = read_string(env, call->argument, StringVariant::Text);
    if (!text) return fail_with(std::move(text).error());
    auto explained = explain_words(*call->native->model, *text);
    if (!explained) return generic_failure(std::move(explained).error().message);
    napi_value array = nullptr;
    const napi_status status = napi_create_array_with_length(env, explained->size(), &array);
    if (status != napi_ok) return napi_failure(status, "Failed to create napi Array");
    for (size_t position = 0; position < explained->size(); ++position) {
      auto entry = make_entry(env, (*explained)[position]);
      if (!entry) return fail_with(std::move(entry).error());
      const napi_status set = napi_set_element(env, array, static_cast<uint32_t>(position), *entry);
      if (set != napi_ok)
        return napi_failure(set, "Failed to set element with index `" + std::to_string(position) + "`");
    }
    return array;
  });
}

}  // namespace vesk::binding
