// The module's entry point: Node.js calls it once per environment that loads the
// module, and it puts the class Vesk on that environment's exports.
#include <dlfcn.h>
#include <node_api.h>

#include <mutex>

#include "binding/callback_guard.h"
#include "binding/js_vesk.h"
#include "binding/search_exports.h"

namespace {

// Node.js unloads an addon with the last environment that loaded it (a worker that
// ends), yet the process keeps what the module set up: the inference runtime's
// environment holds a logger of this module, and its thread pools and the shared
// tables outlive any one worker. The module is therefore loaded for good, once, on
// first registration. False when the module cannot find or pin itself.
bool pin_module() {
  static std::once_flag once;
  static bool pinned = false;
  std::call_once(once, [] {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&pin_module), &info) == 0 || info.dli_fname == nullptr) return;
    // RTLD_NOLOAD finds the loaded copy; RTLD_NODELETE keeps it mapped after every dlclose.
    pinned = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
  });
  return pinned;
}

}  // namespace

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  using namespace vesk::binding;
  guard_callback(env, [&]() -> BindingResult<napi_value> {
    if (!pin_module()) return generic_failure(REGISTRATION_FAILED);
    auto constructor = define_vesk_class(env);
    if (!constructor) return vesk::forward_error(std::move(constructor));
    const napi_status status = napi_set_named_property(env, exports, "Vesk", *constructor);
    if (status != napi_ok) return napi_failure(status, REGISTRATION_FAILED);
    if (auto search = define_search_exports(env, exports); !search) return vesk::forward_error(std::move(search));
    return exports;
  });
  return exports;
}
