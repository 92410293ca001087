/*
 * Converts between JavaScript values and C++ ones for the binding, checking types instead of
 * coercing. The read_ functions for arrays share read_typed() and return views of the JavaScript
 * memory, while strings and numbers are copied; the make_ functions copy their input into new
 * JavaScript values. When a read fails, pending_or() decides whether the caller learns of a
 * pending exception or of a plain failure, and invalid() words the error for a value of the wrong
 * type.
 */
#include "binding/search_values.h"

#include <cstring>

namespace vesk::binding {
namespace {

Failure<BindingError> invalid(const char* what, const char* expected) {
  return fail_with(BindingError{ErrorStatus::InvalidArg, std::string(what) + " must be " + expected, {}});
}

// Returns a view without copying, so the caller must keep the value reachable while using the
// span. T has to fit want, since the data pointer is cast to it unchecked by the compiler.
template <typename T>
BindingResult<std::span<const T>> read_typed(napi_env env, napi_value value, const char* what,
                                             napi_typedarray_type want, const char* expected) {
  bool is_typed = false;
  napi_status status = napi_is_typedarray(env, value, &is_typed);
  if (status != napi_ok) return fail_with(pending_or(env, status, what));
  if (!is_typed) return invalid(what, expected);
  napi_typedarray_type type = napi_int8_array;
  std::size_t length = 0;
  void* data = nullptr;
  status = napi_get_typedarray_info(env, value, &type, &length, &data, nullptr, nullptr);
  if (status != napi_ok) return fail_with(pending_or(env, status, what));
  // A clamped byte array has the same layout as a Uint8Array and is accepted for it. A Node Buffer
  // passes because it is a Uint8Array.
  if (type != want && !(want == napi_uint8_array && type == napi_uint8_clamped_array)) return invalid(what, expected);
  // The data pointer of an empty array may be null, so it is not used.
  if (length == 0) return std::span<const T>{};
  return std::span<const T>(static_cast<const T*>(data), length);
}

}  // namespace

// A pending exception takes precedence over status, and its message stays empty because the
// exception itself carries the details. It is only detected here, not cleared, so it can still
// reach JavaScript.
BindingError pending_or(napi_env env, napi_status status, const char* what) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending)
    return BindingError{ErrorStatus::PendingException, {}, {}};
  return napi_failure(status, std::string("Failed to read ") + what).error;
}

BindingResult<std::span<const std::uint8_t>> read_bytes(napi_env env, napi_value value, const char* what) {
  return read_typed<std::uint8_t>(env, value, what, napi_uint8_array, "a Buffer or Uint8Array");
}
BindingResult<std::span<const std::int32_t>> read_int32s(napi_env env, napi_value value, const char* what) {
  return read_typed<std::int32_t>(env, value, what, napi_int32_array, "an Int32Array");
}
BindingResult<std::span<const std::uint32_t>> read_uint32s(napi_env env, napi_value value, const char* what) {
  return read_typed<std::uint32_t>(env, value, what, napi_uint32_array, "a Uint32Array");
}
BindingResult<std::span<const float>> read_floats(napi_env env, napi_value value, const char* what) {
  return read_typed<float>(env, value, what, napi_float32_array, "a Float32Array");
}
BindingResult<std::span<const double>> read_doubles(napi_env env, napi_value value, const char* what) {
  return read_typed<double>(env, value, what, napi_float64_array, "a Float64Array");
}

// Strings and BigInts are refused, not converted. NaN and the infinities are numbers and pass, so
// callers with a range must test it themselves.
BindingResult<double> read_number(napi_env env, napi_value value, const char* what) {
  napi_valuetype type = napi_undefined;
  napi_status status = napi_typeof(env, value, &type);
  if (status != napi_ok) return fail_with(pending_or(env, status, what));
  if (type != napi_number) return invalid(what, "a number");
  double x = 0;
  status = napi_get_value_double(env, value, &x);
  if (status != napi_ok) return fail_with(pending_or(env, status, what));
  return x;
}

// A missing property gives undefined and no failure, so the caller checks the type. A getter that
// throws ends up as a pending exception.
BindingResult<napi_value> read_field(napi_env env, napi_value object, const char* name) {
  napi_value value = nullptr;
  const napi_status status = napi_get_named_property(env, object, name, &value);
  if (status != napi_ok) return fail_with(pending_or(env, status, name));
  return value;
}

BindingResult<std::u16string> read_utf16(napi_env env, napi_value value, const char* what) {
  std::size_t length = 0;
  // The first call asks for the length in UTF-16 code units, without the terminator.
  napi_status status = napi_get_value_string_utf16(env, value, nullptr, 0, &length);
  if (status == napi_string_expected) return invalid(what, "a string");
  if (status != napi_ok) return fail_with(pending_or(env, status, what));
  std::u16string out(length, u'\0');
  // The size given includes the terminating null, which lands on the string's own terminator;
  // passing length alone would cut off the last unit.
  status = napi_get_value_string_utf16(env, value, out.data(), length + 1, &length);
  if (status != napi_ok) return fail_with(pending_or(env, status, what));
  return out;
}

BindingResult<napi_value> make_buffer(napi_env env, std::span<const std::uint8_t> bytes) {
  void* data = nullptr;
  napi_value out = nullptr;
  const napi_status status = napi_create_buffer(env, bytes.size(), &data, &out);
  if (status != napi_ok) return napi_failure(status, "Failed to create a Buffer");
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  return out;
}

// element_size must be the byte width of type, because it turns bytes into the element count: 12
// bytes of width 4 give 3 elements.
BindingResult<napi_value> make_typed_array(napi_env env, napi_typedarray_type type, std::span<const std::uint8_t> bytes,
                                           std::size_t element_size) {
  void* data = nullptr;
  napi_value buffer = nullptr;
  napi_status status = napi_create_arraybuffer(env, bytes.size(), &data, &buffer);
  if (status != napi_ok) return napi_failure(status, "Failed to create an ArrayBuffer");
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  napi_value out = nullptr;
  status = napi_create_typedarray(env, type, bytes.size() / element_size, buffer, 0, &out);
  if (status != napi_ok) return napi_failure(status, "Failed to create a typed array");
  return out;
}

BindingResult<napi_value> make_number(napi_env env, double x) {
  napi_value out = nullptr;
  const napi_status status = napi_create_double(env, x, &out);
  if (status != napi_ok) return napi_failure(status, "Failed to create a number");
  return out;
}

// Returns exactly count values: Node-API fills arguments that were not given with undefined and
// leaves out those beyond count. The number actually given is not reported.
BindingResult<std::vector<napi_value>> read_arguments(napi_env env, napi_callback_info info, std::size_t count) {
  std::vector<napi_value> args(count, nullptr);
  std::size_t given = count;
  const napi_status status = napi_get_cb_info(env, info, &given, args.data(), nullptr, nullptr);
  if (status != napi_ok) return napi_failure(status, "Failed to initialize napi function call.");
  return args;
}

}  // namespace vesk::binding
