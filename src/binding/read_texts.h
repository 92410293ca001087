// read_texts: the methods' argument, an array of strings, as a list of UTF-8 texts.
//
// Thread-safety: calls into JavaScript; only on the environment's JavaScript thread.
#pragma once

#include <node_api.h>

#include <string>
#include <vector>

#include "binding/binding_error.h"

namespace vesk::binding {

// One text per element, in element order, each ending at its first U+0000. Anything
// but a real Array (typed arrays and array-likes included) fails with InvalidArg and
// "Given napi value is not an array"; the first element that is not a string (a hole
// reads as undefined) ends the reading with StringExpected.
BindingResult<std::vector<std::string>> read_texts(napi_env env, napi_value value);

}  // namespace vesk::binding
