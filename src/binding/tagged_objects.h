// Type tags: marks that this module puts on the objects it makes, by which the newer
// methods tell an object of this module from one that another addon wrapped.
//
// Tags are a Node-API 8 feature. The constructor and the original methods (embed,
// queryEmbed) keep to Node-API 1 and tell their objects apart with the registry of
// live_objects.h; on a runtime below version 8 nothing is tagged and the methods that
// need a tag refuse.
//
// Thread-safety: on the environment's JavaScript thread only.
#pragma once

#include <node_api.h>

#include "binding/binding_error.h"

namespace vesk::binding {

enum class ObjectTag { Vesk, PendingCall };

// Tags `object` once; nothing on a runtime below Node-API 8. Fails with
// napi_type_tag_object's status and `message`.
BindingStatus tag_object(napi_env env, napi_value object, ObjectTag tag, const char* message);

// What napi_wrap attached to `object`, when `object` carries `tag`. Fails with
// napi_unwrap's status and `message` when nothing is attached, with InvalidArg and
// `message` when the tag is missing, and with GenericFailure on a runtime below
// Node-API 8.
BindingResult<void*> unwrap_tagged(napi_env env, napi_value object, ObjectTag tag, const char* message);

}  // namespace vesk::binding
