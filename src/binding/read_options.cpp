/*
 * Turns the constructor's argument into optional fields, leaving defaults to to_model_options.
 * Each field goes through read_field, which fetches the property, skips undefined and passes other
 * values to a reader for its type; a failure gains the field's name on its way out. Fields are
 * read in a fixed order and the first failure ends the reading, so only one bad field is reported.
 */
#include "binding/read_options.h"

#include <cmath>
#include <string>
#include <utility>

#include "binding/describe_value.h"
#include "binding/read_string.h"
#include "binding/type_names.h"

namespace vesk::binding {
namespace {

// A number, or NumberExpected with the value's description.
BindingResult<double> read_number(napi_env env, napi_value value) {
  double number = 0;
  // Nothing is coerced: the string "0.5" fails here just as an object does.
  const napi_status status = napi_get_value_double(env, value, &number);
  if (status == napi_ok) return number;
  auto description = describe_value(env, value);
  if (!description) return forward_error(std::move(description));
  std::string message = "Failed to convert napi value ";
  message += *description;
  message += " into ";
  message += EXPECTED_F64;
  return napi_failure(status, std::move(message));
}

BindingResult<uint32_t> read_threads(napi_env env, napi_value value) {
  auto number = read_number(env, value);
  if (!number) return forward_error(std::move(number));
  const double count = *number;
  // The range is tested before the cast, because converting a double that uint32_t cannot hold is
  // undefined. NaN fails the first comparison, 2.5 differs from its truncation 2, and 256 passes
  // where 257 does not.
  if (count >= 1 && count <= MAX_THREADS && std::trunc(count) == count) return static_cast<uint32_t>(count);
  auto description = describe_value(env, value);
  if (!description) return forward_error(std::move(description));
  return napi_failure(napi_invalid_arg, "Expected a positive integer thread count up to " +
                                            std::to_string(MAX_THREADS) + ", got `" + *description + "`");
}

BindingResult<bool> read_show_download_progress(napi_env env, napi_value value) {
  bool flag = false;
  const napi_status status = napi_get_value_bool(env, value, &flag);
  if (status == napi_ok) return flag;
  return napi_failure(status, "Failed to convert napi value into " + std::string(EXPECTED_BOOL));
}

// Reads one field into `target`, leaving it absent for undefined. Errors carry the
// field's suffix, whatever their kind.
template <typename T, typename Reader>
BindingStatus read_field(napi_env env, napi_value options, const char* field, std::optional<T>& target, Reader reader) {
  // Keeps the error's status and extends its message, so a bad alpha ends in " on
  // JsVeskOptions.alpha".
  auto with_suffix = [field](BindingError error) {
    error.message += " on JsVeskOptions.";
    error.message += field;
    return fail_with(std::move(error));
  };
  napi_value value = nullptr;
  napi_status status = napi_get_named_property(env, options, field, &value);
  if (status != napi_ok) {
    return with_suffix(
        BindingError{to_error_status(status), "Failed to get property with field `" + std::string(field) + "`", {}});
  }
  napi_valuetype type = napi_undefined;
  status = napi_typeof(env, value, &type);
  if (status != napi_ok) return with_suffix(BindingError{to_error_status(status), {}, {}});
  // Only undefined counts as absent; null goes on to the reader, so a null alpha is an error and
  // not a request for the default.
  if (type == napi_undefined) return {};
  auto read = reader(env, value);
  if (!read) return with_suffix(std::move(read).error());
  target = std::move(*read);
  return {};
}

BindingResult<std::string> read_cache_dir(napi_env env, napi_value value) {
  return read_string(env, value, StringVariant::Option);
}

}  // namespace

BindingResult<std::optional<JsVeskOptions>> read_options(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  const napi_status status = napi_typeof(env, value, &type);
  if (status != napi_ok) {
    return napi_failure(status, "Failed to convert napi value into " + std::string(EXPECTED_OPTIONS));
  }
  // For the options as a whole null is accepted too. The empty optional gives the same defaults as
  // an object with no fields set.
  if (type == napi_undefined || type == napi_null) return std::optional<JsVeskOptions>();
  JsVeskOptions options;
  if (auto read = read_field(env, value, "alpha", options.alpha, read_number); !read) {
    return forward_error(std::move(read));
  }
  if (auto read = read_field(env, value, "cacheDir", options.cache_dir, read_cache_dir); !read) {
    return forward_error(std::move(read));
  }
  if (auto read =
          read_field(env, value, "showDownloadProgress", options.show_download_progress, read_show_download_progress);
      !read) {
    return forward_error(std::move(read));
  }
  if (auto read = read_field(env, value, "threads", options.threads, read_threads); !read) {
    return forward_error(std::move(read));
  }
  return std::optional<JsVeskOptions>(std::move(options));
}

}  // namespace vesk::binding
