// guard_callback: the common ending of every Node-API callback of the module.
//
// Runs a callback's body, which returns its JavaScript result or a BindingError; an
// error is thrown with throw_error and the callback returns no value. A C++ exception
// from the body (std::bad_alloc, or one escaping a library) is caught here and thrown as
// a GenericFailure, so none crosses into Node.js.
//
// Thread-safety: on the callback's JavaScript thread only.
#pragma once

#include <node_api.h>

#include <exception>
#include <new>
#include <string>

#include "binding/binding_error.h"

namespace vesk::binding {

template <typename Body>
napi_value guard_callback(napi_env env, Body&& body) noexcept {
  try {
    BindingResult<napi_value> result = body();
    if (result) return *result;
    throw_error(env, std::move(result).error());
    return nullptr;
  } catch (const std::bad_alloc&) {
    // Short enough for the small-string buffer: building it allocates nothing.
    throw_error(env, BindingError{ErrorStatus::GenericFailure, "Out of memory", {}});
  } catch (const std::exception& exception) {
    try {
      throw_error(env, BindingError{ErrorStatus::GenericFailure, exception.what(), {}});
    } catch (...) {
      throw_error(env, BindingError{ErrorStatus::GenericFailure, "Out of memory", {}});
    }
  } catch (...) {
    throw_error(env, BindingError{ErrorStatus::GenericFailure, "Native error", {}});
  }
  return nullptr;
}

}  // namespace vesk::binding
