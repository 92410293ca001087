// read_options: the constructor's argument as a JsVeskOptions record.
//
// Thread-safety: calls into JavaScript; only on the environment's JavaScript thread.
#pragma once

#include <node_api.h>

#include <optional>

#include "binding/binding_error.h"
#include "binding/js_vesk_options.h"

namespace vesk::binding {

// No record for undefined or null. Any other value is read as a record without testing
// that it is an object: the properties alpha (number), cacheDir (string),
// showDownloadProgress (boolean) and threads (a number that is an integer from 1 to
// MAX_THREADS, else InvalidArg) are read in that order, each absent when undefined.
// The first failing field ends the reading; its error's message ends with
// " on JsVeskOptions.<field>". A getter or proxy trap that throws delivers its exception.
BindingResult<std::optional<JsVeskOptions>> read_options(napi_env env, napi_value value);

}  // namespace vesk::binding
