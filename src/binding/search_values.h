// Reading and making the values of the search functions: typed arrays, numbers, fields.
//
// Thread-safety: calls into JavaScript; only on the environment's JavaScript thread.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "binding/binding_error.h"

namespace vesk::binding {

// The elements of a typed array of the given type (a Buffer is a Uint8Array); `what` names the
// value in the error (a TypeError-like InvalidArg) when it is something else.
BindingResult<std::span<const std::uint8_t>> read_bytes(napi_env env, napi_value value, const char* what);
BindingResult<std::span<const std::int32_t>> read_int32s(napi_env env, napi_value value, const char* what);
BindingResult<std::span<const std::uint32_t>> read_uint32s(napi_env env, napi_value value, const char* what);
BindingResult<std::span<const float>> read_floats(napi_env env, napi_value value, const char* what);
BindingResult<std::span<const double>> read_doubles(napi_env env, napi_value value, const char* what);

// A number; InvalidArg naming `what` for anything else.
BindingResult<double> read_number(napi_env env, napi_value value, const char* what);
// A property of `object` (undefined when missing).
BindingResult<napi_value> read_field(napi_env env, napi_value object, const char* name);
// A string as UTF-16 code units.
BindingResult<std::u16string> read_utf16(napi_env env, napi_value value, const char* what);

// A new Buffer holding a copy of `bytes`.
BindingResult<napi_value> make_buffer(napi_env env, std::span<const std::uint8_t> bytes);
// A new typed array of `type` over a copy of `bytes` (its length a multiple of the element size).
BindingResult<napi_value> make_typed_array(napi_env env, napi_typedarray_type type, std::span<const std::uint8_t> bytes,
                                           std::size_t element_size);
BindingResult<napi_value> make_number(napi_env env, double x);

// The callback's arguments (missing ones undefined).
BindingResult<std::vector<napi_value>> read_arguments(napi_env env, napi_callback_info info, std::size_t count);

// The failure of a call into JavaScript: its exception stays pending and is what the caller sees.
BindingError pending_or(napi_env env, napi_status status, const char* what);

}  // namespace vesk::binding
