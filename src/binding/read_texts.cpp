/*
 * Turns a JavaScript array into a list of texts by handing each element to read_string in its Text
 * form, stopping at the first failure and returning no partial list.
 */
#include "binding/read_texts.h"

#include <utility>

#include "binding/read_string.h"

namespace vesk::binding {

BindingResult<std::vector<std::string>> read_texts(napi_env env, napi_value value) {
  bool is_array = false;
  // The array test comes first, so napi_get_array_length runs only on a real Array.
  napi_status status = napi_is_array(env, value, &is_array);
  if (status != napi_ok) return napi_failure(status, "Failed to check given napi value is array");
  if (!is_array) return napi_failure(napi_invalid_arg, "Given napi value is not an array");
  uint32_t length = 0;
  status = napi_get_array_length(env, value, &length);
  if (status != napi_ok) return napi_failure(status, "Failed to get Array length");
  // Nothing is reserved from the length: a sparse array may claim 2^32 - 1 elements and
  // fail on its first hole.
  std::vector<std::string> texts;
  for (uint32_t index = 0; index < length; ++index) {
    napi_value element = nullptr;
    status = napi_get_element(env, value, index, &element);
    if (status != napi_ok) {
      return napi_failure(status, "Failed to get element with index `" + std::to_string(index) + "`");
    }
    // read_string's error is forwarded unchanged, so it does not name the failing index, unlike
    // the error above.
    auto text = read_string(env, element, StringVariant::Text);
    if (!text) return forward_error(std::move(text));
    texts.push_back(std::move(*text));
  }
  return texts;
}

}  // namespace vesk::binding
