// describe_value: the short description of a JavaScript value that conversion
// messages quote, e.g. "Number 5 ", "Boolean true ", "function f(..) ", "Object {"a":1}"
// or "Null".
//
// Thread-safety: calls into JavaScript; only on the environment's JavaScript thread.
#pragma once

#include <node_api.h>

#include <string>

#include "binding/binding_error.h"

namespace vesk::binding {

// By type: a function gives "function <name>(..) " ("anonymous" for an empty name); an
// object or array gives "Object " followed by the global JSON.stringify of it (called
// with undefined as `this`); a boolean or number gives "<Type> <String(value)> "; any
// other value gives its type name alone. Script code that throws meanwhile (a `name`
// getter, a toJSON method, a cycle) makes the result an error that delivers exactly
// that exception; any other failed call gives its status and an empty message.
BindingResult<std::string> describe_value(napi_env env, napi_value value);

// All UTF-8 bytes of a string value, zero bytes included; failures as describe_value's.
BindingResult<std::string> copy_string_value(napi_env env, napi_value value);

}  // namespace vesk::binding
