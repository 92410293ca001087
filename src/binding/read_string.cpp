/*
 * Measures a JavaScript string, copies it out as UTF-8 and checks the bytes before returning them.
 * The variant picks where the text ends and which opening each failing call gets;
 * conversion_failure builds that message around describe_value's text.
 */
#include "binding/read_string.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "base/utf8_check.h"
#include "binding/describe_value.h"
#include "binding/type_names.h"

namespace vesk::binding {
namespace {

constexpr std::string_view JAVASCRIPT_VALUE_TEMPLATE = "Failed to convert JavaScript value `";
constexpr std::string_view NAPI_TEMPLATE = "Failed to convert napi `";

// "<opening>{description}` into String", or the description's own failure.
Failure<BindingError> conversion_failure(napi_env env, napi_value value, napi_status status, std::string_view opening) {
  auto description = describe_value(env, value);
  // A failed description replaces the conversion error, so the original status is dropped here.
  if (!description) return forward_error(std::move(description));
  std::string message(opening);
  message += *description;
  message += "` into ";
  message += EXPECTED_STRING;
  return napi_failure(status, std::move(message));
}

}  // namespace

BindingResult<std::string> read_string(napi_env env, napi_value value, StringVariant variant) {
  const bool option = variant == StringVariant::Option;
  // The null buffer makes this call only measure: length is in UTF-8 bytes, without the
  // terminator.
  size_t length = 0;
  napi_status status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok) {
    return conversion_failure(env, value, status, option ? JAVASCRIPT_VALUE_TEMPLATE : NAPI_TEMPLATE);
  }
  std::string text(length, '\0');
  size_t copied = 0;
  // length + 1 covers the terminator slot std::string keeps after its bytes.
  status = napi_get_value_string_utf8(env, value, text.data(), length + 1, &copied);
  if (status != napi_ok) {
    return conversion_failure(env, value, status, option ? NAPI_TEMPLATE : JAVASCRIPT_VALUE_TEMPLATE);
  }
  // For "a", U+0000, "b", copied is 3 and strlen gives 1, so Option keeps three bytes and Text
  // one. The check below sees only the bytes kept.
  text.resize(option ? copied : std::strlen(text.c_str()));
  const size_t bad = base::first_invalid_utf8(text);
  if (bad != std::string_view::npos) {
    return fail_with(BindingError{ErrorStatus::InvalidArg,
                                  "Failed to read utf8 string, invalid byte sequence at offset " + std::to_string(bad),
                                  {}});
  }
  return text;
}

}  // namespace vesk::binding
