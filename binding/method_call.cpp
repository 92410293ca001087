/*
 * Turns a method's callback info into its native object and single argument, failing when the
 * receiver carries no wrapped pointer.
 */
#include "binding/method_call.h"

namespace vesk::binding {

BindingResult<MethodCall> read_method_call(napi_env env, napi_callback_info info) {
  MethodCall call;
  size_t argc = 1;
  napi_value self = nullptr;
  napi_status status = napi_get_cb_info(env, info, &argc, &call.argument, &self, nullptr);
  if (status != napi_ok) return napi_failure(status, "Failed to initialize napi function call.");
  void* data = nullptr;
  status = napi_unwrap(env, self, &data);
  if (status != napi_ok) {
    return napi_failure(status, "Failed to unwrap exclusive reference of `JsVesk` type from napi value");
  }
  // The pointer is borrowed: the wrap keeps ownership, so it must not be deleted or kept beyond
  // the receiver's life.
  call.native = static_cast<const JsVesk*>(data);
  return call;
}

}  // namespace vesk::binding
