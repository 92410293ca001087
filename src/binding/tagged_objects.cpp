// Type tags are a Node-API version 8 feature; the functions here ask the runtime for its
// version before they call one. The version must be set before anything includes node_api.h.
#undef NAPI_VERSION
#define NAPI_VERSION 8
#include <node_api.h>

#include "binding/tagged_objects.h"

#include <string>

namespace vesk::binding {
namespace {

constexpr uint32_t TAGS_VERSION = 8;

// Random values: no other addon makes them by chance.
constexpr napi_type_tag VESK_TAG{0x5d3f0a81c26e4b97ULL, 0xa4c1e07b93f2d658ULL};
constexpr napi_type_tag PENDING_CALL_TAG{0x8e61b2d4f07a3c15ULL, 0x3b97d0e5a1c84f26ULL};

const napi_type_tag& tag_value(ObjectTag tag) { return tag == ObjectTag::Vesk ? VESK_TAG : PENDING_CALL_TAG; }

BindingResult<bool> tags_available(napi_env env) {
  uint32_t version = 0;
  const napi_status status = napi_get_version(env, &version);
  if (status != napi_ok) return napi_failure(status, "Failed to get the Node-API version");
  return version >= TAGS_VERSION;
}

}  // namespace

BindingStatus tag_object(napi_env env, napi_value object, ObjectTag tag, const char* message) {
  auto available = tags_available(env);
  if (!available) return forward_error(std::move(available));
  if (!*available) return {};
  const napi_status status = napi_type_tag_object(env, object, &tag_value(tag));
  if (status != napi_ok) return napi_failure(status, message);
  return {};
}

BindingResult<void*> unwrap_tagged(napi_env env, napi_value object, ObjectTag tag, const char* message) {
  void* data = nullptr;
  napi_status status = napi_unwrap(env, object, &data);
  if (status != napi_ok) return napi_failure(status, message);
  auto available = tags_available(env);
  if (!available) return forward_error(std::move(available));
  if (!*available) {
    return generic_failure("This method needs Node-API " + std::to_string(TAGS_VERSION) + " or newer");
  }
  bool tagged = false;
  status = napi_check_object_type_tag(env, object, &tag_value(tag), &tagged);
  if (status != napi_ok) return napi_failure(status, message);
  if (!tagged) return napi_failure(napi_invalid_arg, message);
  return data;
}

}  // namespace vesk::binding
