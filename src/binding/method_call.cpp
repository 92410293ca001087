/*
 * Reads `this` and the arguments for the callbacks, then resolves `this` to its native object.
 */
#include "binding/method_call.h"

#include <utility>

namespace vesk::binding {

BindingResult<CallFrame> read_call(napi_env env, napi_callback_info info) {
  CallFrame frame;
  // Passed in as the array's capacity: Node-API drops further arguments and fills absent ones with
  // undefined, so both slots are set on success.
  size_t argc = 2;
  const napi_status status = napi_get_cb_info(env, info, &argc, frame.arguments, &frame.self, nullptr);
  if (status != napi_ok) return napi_failure(status, "Failed to initialize napi function call.");
  return frame;
}

BindingResult<MethodCall> read_method_call(napi_env env, napi_callback_info info, VeskCheck check) {
  auto frame = read_call(env, info);
  if (!frame) return forward_error(std::move(frame));
  auto native = unwrap_vesk(env, frame->self, check);
  if (!native) return forward_error(std::move(native));
  return MethodCall{*native, frame->arguments[0], frame->arguments[1]};
}

}  // namespace vesk::binding
