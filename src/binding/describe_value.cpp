/*
 * Turns a JavaScript value into the text that conversion messages quote. describe_value chooses by
 * type: functions are shown by their name, objects through JSON.stringify, booleans and numbers
 * through string coercion, and the rest by type name alone. The first three paths obtain a
 * JavaScript string and copy it out with copy_string_value. A failed Node-API call goes through
 * failed_call, which captures a pending exception so that the caller can still deliver it.
 */
#include "binding/describe_value.h"

#include <string_view>
#include <utility>

#include "binding/type_names.h"

namespace vesk::binding {
namespace {

Failure<BindingError> failed_call(napi_env env, napi_status status) {
  return fail_with(error_from_failed_call(env, status));
}

BindingResult<std::string> describe_function(napi_env env, napi_value function) {
  napi_value name_value = nullptr;
  const napi_status status = napi_get_named_property(env, function, "name", &name_value);
  if (status != napi_ok) return failed_call(env, status);
  // `name` is an ordinary property and may hold a non-string, such as a class's static name = 3;
  // the copy then fails with StringExpected.
  auto name = copy_string_value(env, name_value);
  if (!name) return forward_error(std::move(name));
  const std::string shown = name->empty() ? std::string("anonymous") : std::move(*name);
  return "function " + shown + "(..) ";
}

BindingResult<std::string> describe_object(napi_env env, napi_value object) {
  napi_value global = nullptr;
  napi_value json = nullptr;
  napi_value stringify = nullptr;
  napi_value receiver = nullptr;
  napi_value text = nullptr;
  napi_status status = napi_get_global(env, &global);
  // Each step runs only if the one before succeeded, so no call receives a value that was never
  // set, and the first failing status is the one reported.
  if (status == napi_ok) status = napi_get_named_property(env, global, "JSON", &json);
  if (status == napi_ok) status = napi_get_named_property(env, json, "stringify", &stringify);
  if (status == napi_ok) status = napi_get_undefined(env, &receiver);
  if (status == napi_ok) status = napi_call_function(env, receiver, stringify, 1, &object, &text);
  // JSON.stringify gives undefined when a toJSON method returns undefined; show it as such.
  if (status == napi_ok) status = napi_coerce_to_string(env, text, &text);
  if (status != napi_ok) return failed_call(env, status);
  auto json_text = copy_string_value(env, text);
  if (!json_text) return forward_error(std::move(json_text));
  return "Object " + *json_text;
}

// For the number 5 the pieces are "Number", a space, "5" and a space, giving "Number 5 ".
BindingResult<std::string> describe_primitive(napi_env env, napi_value value, std::string_view type) {
  napi_value text = nullptr;
  const napi_status status = napi_coerce_to_string(env, value, &text);
  if (status != napi_ok) return failed_call(env, status);
  auto shown = copy_string_value(env, text);
  if (!shown) return forward_error(std::move(shown));
  std::string description(type);
  description += ' ';
  description += *shown;
  description += ' ';
  return description;
}

}  // namespace

BindingResult<std::string> copy_string_value(napi_env env, napi_value value) {
  // With a null buffer Node-API reports the length in bytes, without the terminator. For "é" that
  // is 2, so the second call is given 3 bytes of room and copies 2.
  size_t length = 0;
  napi_status status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok) return failed_call(env, status);
  std::string text(length, '\0');
  size_t copied = 0;
  // The buffer is the string's bytes plus its terminator slot, which receives the zero.
  status = napi_get_value_string_utf8(env, value, text.data(), length + 1, &copied);
  if (status != napi_ok) return failed_call(env, status);
  text.resize(copied);
  return text;
}

BindingResult<std::string> describe_value(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  const napi_status status = napi_typeof(env, value, &type);
  if (status != napi_ok) return failed_call(env, status);
  switch (type) {
    case napi_function:
      return describe_function(env, value);
    case napi_object:
      return describe_object(env, value);
    case napi_boolean:
    case napi_number:
      return describe_primitive(env, value, type_name(type));
    // Strings land here too, so their content is not quoted.
    default:
      return std::string(type_name(type));
  }
}

}  // namespace vesk::binding
