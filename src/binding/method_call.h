// read_call and read_method_call: the one reader of every callback's `this` and
// arguments.
//
// Thread-safety: on the callback's JavaScript thread only.
#pragma once

#include <node_api.h>

#include "binding/binding_error.h"
#include "binding/js_vesk.h"

namespace vesk::binding {

// `this` and the first two arguments; an argument the caller did not give is undefined.
struct CallFrame {
  napi_value self = nullptr;
  napi_value arguments[2] = {nullptr, nullptr};
};

// Fails with napi_get_cb_info's status and "Failed to initialize napi function call.".
BindingResult<CallFrame> read_call(napi_env env, napi_callback_info info);

struct MethodCall {
  const JsVesk* native = nullptr;
  napi_value argument = nullptr;  // the first argument
  napi_value options = nullptr;   // the second argument
};

// read_call, then the JsVesk of `this` found by `check`: fails as read_call does, or, when
// `this` carries no model of this module, as unwrap_vesk fails; no argument is read.
BindingResult<MethodCall> read_method_call(napi_env env, napi_callback_info info, VeskCheck check);

}  // namespace vesk::binding
