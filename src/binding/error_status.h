// ErrorStatus: the kind of a binding failure. Its name becomes the `code` property
// of the Error thrown to JavaScript.
//
// Thread-safety: pure functions over constants; callable from any thread.
#pragma once

#include <node_api.h>

#include <string_view>

namespace vesk::binding {

// One member per Node-API status, with the same number, plus Unknown.
enum class ErrorStatus : int {
  Ok = 0,
  InvalidArg = 1,
  ObjectExpected = 2,
  StringExpected = 3,
  NameExpected = 4,
  FunctionExpected = 5,
  NumberExpected = 6,
  BooleanExpected = 7,
  ArrayExpected = 8,
  GenericFailure = 9,
  PendingException = 10,
  Cancelled = 11,
  EscapeCalledTwice = 12,
  HandleScopeMismatch = 13,
  CallbackScopeMismatch = 14,
  QueueFull = 15,
  Closing = 16,
  BigintExpected = 17,
  DateExpected = 18,
  ArrayBufferExpected = 19,
  DetachableArraybufferExpected = 20,
  WouldDeadlock = 21,
  NoExternalBuffersAllowed = 22,
  Unknown = 23,
};

// The member with the same number as `status` for napi_ok..napi_no_external_buffers_allowed;
// Unknown for anything else.
ErrorStatus to_error_status(napi_status status);

// The member's name as JavaScript sees it, e.g. "InvalidArg" or
// "DetachableArraybufferExpected"; "Unknown" for a value outside the enumeration.
std::string_view error_status_name(ErrorStatus status);

}  // namespace vesk::binding
