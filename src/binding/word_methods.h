// The word-level methods of Vesk.prototype: termCounts and explain. They are
// writable, configurable and not enumerable, so that the enumerable methods stay
// embed and queryEmbed.
//
// Thread-safety: on the environment's JavaScript thread only, while defining the class.
#pragma once

#include <node_api.h>

namespace vesk::binding {

// Defines termCounts and explain on `prototype`; returns the first failing call's status.
napi_status define_word_methods(napi_env env, napi_value prototype);

}  // namespace vesk::binding
