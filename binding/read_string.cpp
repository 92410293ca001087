/*
 * Copies a JavaScript string into a std::string and checks that the bytes are valid UTF-8.
 * Node-API is asked twice, first for the length and then for the bytes; a failure of either call
 * becomes a message that describes the offending value. The variant decides the wording of that
 * message and whether text after a U+0000 is kept.
 */
#include "binding/read_string.h"

#include <utf8proc.h>

#include <cstring>
#include <string_view>
#include <utility>

#include "binding/describe_value.h"
#include "binding/type_names.h"

namespace vesk::binding {
namespace {

constexpr std::string_view JAVASCRIPT_VALUE_TEMPLATE = "Failed to convert JavaScript value `";
constexpr std::string_view NAPI_TEMPLATE = "Failed to convert napi `";

// "<opening>{description}` into String", or the description's own failure.
Failure<BindingError> conversion_failure(napi_env env, napi_value value, napi_status status,
                                         std::string_view opening) {
  // If describing the value fails too, that failure replaces the conversion error.
  auto description = describe_value(env, value);
  if (!description) return fail_with(std::move(description).error());
  std::string message(opening);
  message += *description;
  message += "` into ";
  message += EXPECTED_STRING;
  return napi_failure(status, std::move(message));
}

// Offset of the first byte that does not start a valid UTF-8 sequence, or npos.
size_t invalid_utf8_offset(std::string_view text) {
  size_t offset = 0;
  while (offset < text.size()) {
    utf8proc_int32_t code_point = 0;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + offset);
    const utf8proc_ssize_t used =
        utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - offset), &code_point);
    // utf8proc returns a negative code for a bad sequence. Stopping at zero as well guarantees
    // that the loop advances on every round.
    if (used <= 0) return offset;
    offset += static_cast<size_t>(used);
  }
  return std::string_view::npos;
}

}  // namespace

BindingResult<std::string> read_string(napi_env env, napi_value value, StringVariant variant) {
  const bool option = variant == StringVariant::Option;
  size_t length = 0;
  // With a null buffer the call only reports the length in UTF-8 bytes, without the terminator. A
  // value that is not a string fails here.
  napi_status status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok) {
    return conversion_failure(env, value, status, option ? JAVASCRIPT_VALUE_TEMPLATE : NAPI_TEMPLATE);
  }
  std::string text(length, '\0');
  size_t copied = 0;
  // length + 1 covers the terminator slot std::string keeps after its bytes.
  status = napi_get_value_string_utf8(env, value, text.data(), length + 1, &copied);
  if (status != napi_ok) {
    // The two openings are swapped compared with the first call, so the wording tells which of the
    // calls failed for a given variant.
    return conversion_failure(env, value, status, option ? NAPI_TEMPLATE : JAVASCRIPT_VALUE_TEMPLATE);
  }
  // An option keeps all copied bytes; other strings end at their first U+0000. For "a", U+0000,
  // "b", three bytes are copied: an option stays at 3, another string shrinks to "a". The check
  // below sees only what is left.
  text.resize(option ? copied : std::strlen(text.c_str()));
  const size_t bad = invalid_utf8_offset(text);
  if (bad != std::string_view::npos) {
    return fail_with(BindingError{ErrorStatus::InvalidArg,
                                  "Failed to read utf8 string, invalid byte sequence at offset " +
                                      std::to_string(bad),
                                  {}});
  }
  return text;
}

}  // namespace vesk::binding
