/*
 * Maps a napi_typeof result to the word used in conversion messages; each view points at a string
 * literal, so it stays valid for the whole program.
 */
#include "binding/type_names.h"

namespace vesk::binding {

std::string_view type_name(napi_valuetype type) {
  switch (type) {
    case napi_undefined: return "Undefined";
    case napi_null: return "Null";
    case napi_boolean: return "Boolean";
    case napi_number: return "Number";
    case napi_string: return "String";
    case napi_symbol: return "Symbol";
    case napi_object: return "Object";
    case napi_function: return "Function";
    case napi_external: return "External";
    default: return "Unknown";
  }
}

}  // namespace vesk::binding
