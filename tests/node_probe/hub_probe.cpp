// fetchFile(endpoint, cacheDir, repoId, filename) -> local path; throws Error(message).
#include <node_api.h>

#include <string>

#include "hub/hub_client.h"

namespace {

// The first call only asks for the length in bytes, without the terminating NUL. The second writes
// the text and a NUL, hence the extra byte that resize drops again: "main" needs a buffer of 5 and
// ends at 4. A value that is not a string makes the first call fail.
bool read_string(napi_env env, napi_value value, std::string* out) {
  size_t length = 0;
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return false;
  out->assign(length + 1, '\0');
  if (napi_get_value_string_utf8(env, value, out->data(), out->size(), &length) != napi_ok) return false;
  out->resize(length);
  return true;
}

napi_value fetch_file(napi_env env, napi_callback_info info) {
  size_t argc = 4;
  napi_value argv[4];
  // On input argc is the capacity of argv, on return the number of arguments the caller passed,
  // which the loop below checks.
  if (napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) != napi_ok) return nullptr;
  std::string args[4];
  for (int i = 0; i < 4; ++i) {
    if (static_cast<size_t>(i) >= argc || !read_string(env, argv[i], &args[i])) {
      napi_throw_type_error(env, nullptr, "fetchFile(endpoint, cacheDir, repoId, filename) takes four strings");
      return nullptr;
    }
  }
  auto client = vesk::hub::HubClient::create(args[1], false, {.endpoint = args[0], .offline = false, .token = {}});
  // This blocks the calling JavaScript thread until the fetch ends, so a test server running on
  // that same thread could not answer it.
  auto path = client.fetch_file(vesk::hub::HubRepo{args[2], "main"}, args[3]);
  napi_value result = nullptr;
  if (!path.ok()) {
    napi_value message;
    napi_create_string_utf8(env, path.error().message.data(), path.error().message.size(), &message);
    napi_value error;
    napi_create_error(env, nullptr, message, &error);
    // The exception stays pending until this function returns to JavaScript, so the null result is
    // not seen by the caller.
    napi_throw(env, error);
    return nullptr;
  }
  napi_create_string_utf8(env, path->data(), path->size(), &result);
  return result;
}

}  // namespace

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  napi_value fn;
  if (napi_create_function(env, "fetchFile", NAPI_AUTO_LENGTH, fetch_file, nullptr, &fn) == napi_ok) {
    napi_set_named_property(env, exports, "fetchFile", fn);
  }
  return exports;
}
