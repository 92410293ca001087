/*
 * Explains how the model treats each word of one text, returning an array of plain objects.
 * explain checks `this`, reads the text, runs explain_words synchronously on the JavaScript thread
 * and has write_array call make_entry for each word. The small make_ functions build single values
 * and return failures as results, which travel up to guard_callback to be thrown.
 */
#include "binding/js_explain.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "binding/callback_guard.h"
#include "binding/method_call.h"
#include "binding/read_string.h"
#include "binding/type_names.h"
#include "binding/write_results.h"
#include "scoring/word_explanation.h"

namespace vesk::binding {
namespace {

// The explicit size, unlike a terminator search, keeps text after a zero byte.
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

BindingResult<napi_value> make_boolean(napi_env env, bool flag) {
  napi_value value = nullptr;
  const napi_status status = napi_get_boolean(env, flag, &value);
  if (status != napi_ok) return napi_failure(status, "");
  return value;
}

// `done` holds the first failure: once a field fails, the later ones are neither built nor set,
// and the half-filled object is dropped in favour of the error.
BindingResult<napi_value> make_entry(napi_env env, const WordExplanation& entry) {
  auto object = new_object(env);
  if (!object) return object;
  BindingStatus done = set_field(env, *object, "word", make_string(env, entry.word));
  if (done) done = set_field(env, *object, "pieces", write_array(env, entry.pieces, make_string));
  if (done) done = set_field(env, *object, "kept", make_boolean(env, entry.kept));
  // A word that was not kept still gets all six properties, with stem, index and value null, so
  // callers can test `kept` without checking which properties exist.
  if (done) done = set_field(env, *object, "stem", entry.kept ? make_string(env, entry.stem) : make_null(env));
  if (done) done = set_field(env, *object, "index", entry.kept ? write_index(env, entry.index) : make_null(env));
  if (done) done = set_field(env, *object, "value", entry.kept ? write_float(env, entry.value) : make_null(env));
  if (!done) return forward_error(std::move(done));
  return object;
}

}  // namespace

napi_value explain(napi_env env, napi_callback_info info) {
  return guard_callback(env, [&]() -> BindingResult<napi_value> {
    auto call = read_method_call(env, info, VeskCheck::TypeTag);
    if (!call) return forward_error(std::move(call));
    auto text = read_string(env, call->argument, StringVariant::Text);
    if (!text) return forward_error(std::move(text));
    auto explained = explain_words(*call->native->model, *text);
    if (!explained) return generic_failure(std::move(explained).error());
    return write_array(env, *explained, make_entry);
  });
}

}  // namespace vesk::binding
