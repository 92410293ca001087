// The module's entry point: Node.js calls it once per environment that loads the
// module, and it puts the class Vesk on that environment's exports.
#include <node_api.h>

#include "binding/callback_guard.h"
#include "binding/js_vesk.h"

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  using namespace vesk::binding;
  guard_callback(env, [&]() -> BindingResult<napi_value> {
    auto constructor = define_vesk_class(env);
    if (!constructor) return vesk::fail_with(std::move(constructor).error());
    const napi_status status = napi_set_named_property(env, exports, "Vesk", *constructor);
    if (status != napi_ok) return napi_failure(status, REGISTRATION_FAILED);
    return exports;
  });
  return exports;
}
