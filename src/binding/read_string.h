// read_string: a JavaScript string as UTF-8 text, for an option or for a text to embed.
//
// Thread-safety: calls into JavaScript; only on the environment's JavaScript thread.
#pragma once

#include <node_api.h>

#include <string>

#include "binding/binding_error.h"

namespace vesk::binding {

// Option keeps every byte of the string, U+0000 included; Text ends the text at its
// first U+0000. The two also word their conversion messages differently.
enum class StringVariant { Option, Text };

// The string's UTF-8 bytes, measured once and copied once into a buffer of exactly its
// length plus one byte. A value that is not a string fails with the call's status
// (StringExpected) and a message quoting describe_value of it; if describing fails,
// that failure is returned instead.
BindingResult<std::string> read_string(napi_env env, napi_value value, StringVariant variant);

}  // namespace vesk::binding
