// BindingError: the one failure record of the binding, and how it reaches JavaScript.
//
// Every failure inside a callback is returned as a BindingError; the callback throws it
// with throw_error as the last thing it does, so at most one exception leaves it.
//
// Thread-safety: errors, and the references they hold, belong to the environment whose
// callback made them; create, hold and throw them only on its JavaScript thread.
#pragma once

#include <node_api.h>

#include <memory>
#include <string>

#include "binding/error_status.h"
#include "binding/reference_owner.h"
#include "vesk/result.h"

namespace vesk::binding {

struct BindingError {
  ErrorStatus status = ErrorStatus::Ok;
  // UTF-8, possibly empty; may contain any character, a zero byte included.
  std::string message;
  // A value script code threw (count-1 reference), thrown unchanged instead of a new Error.
  ReferenceOwner captured_value;
  // The failure behind `message` (a model layer error's cause); becomes the thrown
  // Error's `cause`, itself an Error with that message (and its own cause, if any).
  std::shared_ptr<const Error> cause = nullptr;
};

template <typename T>
using BindingResult = Result<T, BindingError>;
using BindingStatus = Result<void, BindingError>;

// Error for a failed Node-API call: the call's status and `message`.
Failure<BindingError> napi_failure(napi_status status, std::string message);
// Error from the model or scoring layer: GenericFailure and that layer's message.
Failure<BindingError> generic_failure(std::string message);
// The same, keeping the layer error's cause.
Failure<BindingError> generic_failure(Error error);

// Error that carries `value`, a value script code threw, to be thrown unchanged. When
// no reference can be made to it (Node-API refuses references to primitives), the
// result is an error with that call's status and "Create Error reference failed", and
// `value` is thrown again so that it stays pending and throw_error still delivers it.
BindingError capture_value(napi_env env, napi_value value);

// Error for a Node-API call that failed with `status` while describing a value: a
// pending exception is taken and captured; any other status gives an empty message.
BindingError error_from_failed_call(napi_env env, napi_status status);

// Throws `error` into JavaScript, with this precedence: status PendingException throws
// nothing (the pending exception stays); else a pending exception is rethrown; else a
// captured value is thrown; else a new Error whose `code` is the status name, whose
// `message` is the message, byte for byte, and, when the error has a cause, whose
// `cause` (non-enumerable, as `new Error(m, { cause })` makes it) is an Error with the
// cause's message. Never fails outward and never ends the process.
void throw_error(napi_env env, BindingError error) noexcept;

}  // namespace vesk::binding
