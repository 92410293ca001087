// Names used inside conversion messages: the JavaScript type of a value, and the
// native type a conversion expected.
//
// Thread-safety: constants and pure functions; callable from any thread.
#pragma once

#include <node_api.h>

#include <string_view>

namespace vesk::binding {

// Native types named by the conversion messages.
inline constexpr std::string_view EXPECTED_OPTIONS = "Option<JsVeskOptions>";
inline constexpr std::string_view EXPECTED_F64 = "f64";
inline constexpr std::string_view EXPECTED_STRING = "String";
inline constexpr std::string_view EXPECTED_BOOL = "bool";
inline constexpr std::string_view EXPECTED_I32 = "i32";

// "Undefined", "Null", "Boolean", "Number", "String", "Symbol", "Object", "Function" or
// "External" for the napi_typeof results in that order; "Unknown" for anything else
// (a bigint included).
std::string_view type_name(napi_valuetype type);

}  // namespace vesk::binding
