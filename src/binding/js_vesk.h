// JsVesk and the JavaScript class Vesk.
//
// A Vesk object owns one VeskModel through a JsVesk attached with napi_wrap; the wrap's
// finalizer releases it after garbage collection or at environment teardown. The class
// has the constructor `new Vesk(options)` and, on its prototype, `embed(texts)` and
// `queryEmbed(texts)`, which run synchronously and throw on failure, and, not
// enumerable, the newer methods: termCounts, explain, and the native halves of the
// Promise methods (embedAsync, ...; async_call.h), which the JavaScript entry completes.
// Each object is tagged (tagged_objects.h) for the newer methods and recorded in the
// registry (live_objects.h) for the original ones.
//
// Thread-safety: each environment defines its own class; a Vesk object and its JsVesk
// are used only on the JavaScript thread of the environment that created them. The
// model itself is read-only and shared with the worker threads of pending calls.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <memory>

#include "binding/binding_error.h"
#include "model/vesk_model.h"

namespace vesk::binding {

// The native object behind one JavaScript Vesk object. Pending asynchronous calls hold
// further owners of the model, so that it outlives a Vesk object collected meanwhile.
struct JsVesk {
  std::shared_ptr<const VeskModel> model;
  // What napi_adjust_external_memory was told at attachment, given back by the finalizer.
  int64_t external_bytes = 0;
};

// Message of every failure to define or export the class. "generate by struct" is kept
// word for word on purpose: callers match the message as it has always read.
inline constexpr const char* REGISTRATION_FAILED = "Failed to register class `Vesk` generate by struct `JsVesk`";
// TypeError message of `Vesk()` called without new, as the engine words it for a class.
inline constexpr const char* NOT_CONSTRUCTED = "Class constructor Vesk cannot be invoked without 'new'";
// Message when `this` carries no model of this module.
inline constexpr const char* UNWRAP_FAILED = "Failed to unwrap exclusive reference of `JsVesk` type from napi value";

// How a method tells its own objects from those of other addons: the original methods
// by the registry (Node-API 1), the newer ones by the type tag (Node-API 8).
enum class VeskCheck { Registry, TypeTag };

// The JsVesk attached to `object` by this module's constructor. An object without one,
// or with a pointer another addon attached, fails with InvalidArg (or napi_unwrap's own
// status) and UNWRAP_FAILED.
BindingResult<const JsVesk*> unwrap_vesk(napi_env env, napi_value object, VeskCheck check);

// Defines the class Vesk in `env`: embed and queryEmbed on its prototype (writable,
// enumerable, configurable), embedAsync and queryEmbedAsync beside them (writable,
// configurable). Fails with the failing call's status and REGISTRATION_FAILED.
BindingResult<napi_value> define_vesk_class(napi_env env);

}  // namespace vesk::binding
