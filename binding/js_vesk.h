// JsVesk and the JavaScript class Vesk.
//
// A Vesk object owns one VeskModel through a JsVesk attached with napi_wrap; the wrap's
// finalizer releases it after garbage collection or at environment teardown. The class
// has the constructor `new Vesk(options)` and, on its prototype, `embed(texts)` and
// `queryEmbed(texts)`; all three run synchronously and throw on failure.
//
// Thread-safety: each environment defines its own class; a Vesk object and its JsVesk
// are used only on the JavaScript thread of the environment that created them.
#pragma once

#include <node_api.h>

#include "binding/binding_error.h"
#include "model/vesk_model.h"

namespace vesk::binding {

// The native object behind one JavaScript Vesk object.
struct JsVesk {
  VeskModel model;
};

// Message of every failure to define or export the class.
inline constexpr const char* REGISTRATION_FAILED = "Failed to register class `Vesk` generate by struct `JsVesk`";

// Defines the class Vesk in `env`, with embed and queryEmbed on its prototype (writable,
// enumerable, configurable). Fails with the failing call's status and REGISTRATION_FAILED.
BindingResult<napi_value> define_vesk_class(napi_env env);

}  // namespace vesk::binding
