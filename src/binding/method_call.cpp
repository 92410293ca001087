#include "binding/method_call.h"

#include <utility>

namespace vesk::binding {

BindingResult<MethodCall> read_method_call(napi_env env, napi_callback_info info) {
  MethodCall call;
  size_t argc = 1;
  napi_value self = nullptr;
  napi_status status = napi_get_cb_info(env, info, &argc, &call.argument, &self, nullptr);
  if (status != napi_ok) return napi_failure(status, "Failed to initialize napi function call.");
  auto native = unwrap_vesk(env, self);
  if (!native) return fail_with(std::move(native).error());
  call.native = *native;
  return call;
}

}  // namespace vesk::binding
