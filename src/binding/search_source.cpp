#include "binding/search_source.h"

#include <utility>

#include "binding/search_values.h"

namespace vesk::binding {

Failure<Error> JsIndexSource::failed(BindingError error) {
  std::string message = error.message.empty() ? "the index source failed" : error.message;
  failure_ = std::move(error);
  return fail(std::move(message));
}

Result<napi_value> JsIndexSource::call(const char* name, napi_value argument) {
  auto function = read_field(env_, source_, name);
  if (!function) return failed(std::move(function).error());
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env_, *function, &type) != napi_ok || type != napi_function) {
    return failed(BindingError{
        ErrorStatus::FunctionExpected, std::string("the index source's ") + name + " must be a function", {}});
  }
  napi_value result = nullptr;
  const napi_status status = napi_call_function(env_, source_, *function, 1, &argument, &result);
  if (status != napi_ok) return failed(pending_or(env_, status, name));
  return result;
}

Result<std::optional<search::TermRows>> JsIndexSource::term(std::uint32_t term) {
  napi_value argument = nullptr;
  if (napi_create_int32(env_, static_cast<std::int32_t>(term), &argument) != napi_ok) {
    return failed(BindingError{ErrorStatus::GenericFailure, "Failed to create a number", {}});
  }
  auto result = call("term", argument);
  if (!result) return forward_error(std::move(result));
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env_, *result, &type) != napi_ok) return failed(pending_or(env_, napi_generic_failure, "term"));
  if (type == napi_null || type == napi_undefined) return std::optional<search::TermRows>{};
  bool is_array = false;
  std::uint32_t length = 0;
  if (napi_is_array(env_, *result, &is_array) != napi_ok || !is_array ||
      napi_get_array_length(env_, *result, &length) != napi_ok || length == 0) {
    return failed(
        BindingError{ErrorStatus::InvalidArg, "the index source's term() must give null or [df, ...rows]", {}});
  }
  search::TermRows rows;
  for (std::uint32_t i = 0; i < length; ++i) {
    napi_value element = nullptr;
    if (napi_get_element(env_, *result, i, &element) != napi_ok)
      return failed(pending_or(env_, napi_generic_failure, "term"));
    if (i == 0) {
      auto df = read_number(env_, element, "a term's df");
      if (!df) return failed(std::move(df).error());
      rows.df = *df;
      continue;
    }
    auto bytes = read_bytes(env_, element, "a posting row");
    if (!bytes) return failed(std::move(bytes).error());
    rows.rows.push_back(*bytes);
  }
  if (!(rows.df >= 1)) return failed(BindingError{ErrorStatus::InvalidArg, "a term's df must be at least 1", {}});
  return std::optional<search::TermRows>{std::move(rows)};
}

Result<search::StoredDocument> JsIndexSource::document(std::uint32_t doc) {
  napi_value argument = nullptr;
  if (napi_create_uint32(env_, doc, &argument) != napi_ok) {
    return failed(BindingError{ErrorStatus::GenericFailure, "Failed to create a number", {}});
  }
  auto result = call("document", argument);
  if (!result) return forward_error(std::move(result));
  napi_value entries = nullptr;
  napi_value length = nullptr;
  bool is_array = false;
  if (napi_is_array(env_, *result, &is_array) != napi_ok || !is_array ||
      napi_get_element(env_, *result, 0, &entries) != napi_ok ||
      napi_get_element(env_, *result, 1, &length) != napi_ok) {
    return failed(
        BindingError{ErrorStatus::InvalidArg, "the index source's document() must give [entries, length]", {}});
  }
  auto bytes = read_bytes(env_, entries, "a document's entries");
  if (!bytes) return failed(std::move(bytes).error());
  auto words = read_number(env_, length, "a document's length");
  if (!words) return failed(std::move(words).error());
  return search::StoredDocument{std::vector<std::uint8_t>(bytes->begin(), bytes->end()), *words};
}

Result<std::vector<std::u16string>> JsIndexSource::ids(std::span<const std::uint32_t> docs) {
  auto list = make_typed_array(env_, napi_uint32_array,
                               std::span(reinterpret_cast<const std::uint8_t*>(docs.data()), docs.size() * 4), 4);
  if (!list) return failed(std::move(list).error());
  auto result = call("ids", *list);
  if (!result) return forward_error(std::move(result));
  bool is_array = false;
  std::uint32_t length = 0;
  if (napi_is_array(env_, *result, &is_array) != napi_ok || !is_array ||
      napi_get_array_length(env_, *result, &length) != napi_ok || length != docs.size()) {
    return failed(BindingError{ErrorStatus::InvalidArg, "the index source's ids() must give one id per document", {}});
  }
  std::vector<std::u16string> out;
  out.reserve(length);
  for (std::uint32_t i = 0; i < length; ++i) {
    napi_value element = nullptr;
    if (napi_get_element(env_, *result, i, &element) != napi_ok)
      return failed(pending_or(env_, napi_generic_failure, "ids"));
    auto id = read_utf16(env_, element, "an id");
    if (!id) return failed(std::move(id).error());
    out.push_back(std::move(*id));
  }
  return out;
}

}  // namespace vesk::binding
