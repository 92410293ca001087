// read_method_call: `this` and the one argument of a Vesk method, with the JsVesk
// attached to `this`.
//
// Thread-safety: on the callback's JavaScript thread only.
#pragma once

#include <node_api.h>

#include "binding/binding_error.h"
#include "binding/js_vesk.h"

namespace vesk::binding {

struct MethodCall {
  const JsVesk* native = nullptr;
  napi_value argument = nullptr;  // undefined when the caller gave none
};

// Fails with napi_get_cb_info's status and "Failed to initialize napi function call.",
// or, when `this` carries no model of this module, as unwrap_vesk fails; the argument
// is not read.
BindingResult<MethodCall> read_method_call(napi_env env, napi_callback_info info);

}  // namespace vesk::binding
