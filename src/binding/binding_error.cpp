#include "binding/binding_error.h"

#include <utility>

namespace vesk::binding {

Failure<BindingError> napi_failure(napi_status status, std::string message) {
  return fail_with(BindingError{to_error_status(status), std::move(message), {}});
}

Failure<BindingError> generic_failure(std::string message) {
  return fail_with(BindingError{ErrorStatus::GenericFailure, std::move(message), {}});
}

Failure<BindingError> generic_failure(Error error) {
  return fail_with(BindingError{ErrorStatus::GenericFailure, std::move(error.message), {}, std::move(error.cause)});
}

BindingError capture_value(napi_env env, napi_value value) {
  napi_ref ref = nullptr;
  const napi_status status = napi_create_reference(env, value, 1, &ref);
  if (status != napi_ok) {
    napi_throw(env, value);
    return BindingError{to_error_status(status), "Create Error reference failed", {}};
  }
  return BindingError{ErrorStatus::GenericFailure, {}, ReferenceOwner(env, ref)};
}

BindingError error_from_failed_call(napi_env env, napi_status status) {
  if (status == napi_pending_exception) {
    napi_value exception = nullptr;
    if (napi_get_and_clear_last_exception(env, &exception) == napi_ok && exception != nullptr) {
      return capture_value(env, exception);
    }
  }
  return BindingError{to_error_status(status), {}, {}};
}

namespace {

// Takes the pending exception and throws it again. False when there is none, or when
// it cannot be taken (it then stays pending, which delivers it just the same).
bool rethrow_pending(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) return false;
  napi_value exception = nullptr;
  if (napi_get_and_clear_last_exception(env, &exception) != napi_ok || exception == nullptr) return true;
  napi_throw(env, exception);
  return true;
}

// `cause` as JavaScript's own Error constructor sets it: writable, configurable, not enumerable.
void set_cause(napi_env env, napi_value error, napi_value cause) {
  const napi_property_descriptor property = {
      "cause", nullptr, nullptr, nullptr, nullptr, cause,
      static_cast<napi_property_attributes>(napi_writable | napi_configurable), nullptr};
  napi_define_properties(env, error, 1, &property);
}

// An Error with `message` (and no code) for each link of a cause chain; nullptr when
// one cannot be made. Chains are short; the bound keeps a pathological one shallow.
napi_value cause_value(napi_env env, const Error& cause, int depth = 0) {
  napi_value message = nullptr;
  napi_value object = nullptr;
  if (napi_create_string_utf8(env, cause.message.data(), cause.message.size(), &message) != napi_ok) return nullptr;
  if (napi_create_error(env, nullptr, message, &object) != napi_ok) return nullptr;
  if (cause.cause && depth < 16) {
    if (napi_value inner = cause_value(env, *cause.cause, depth + 1); inner != nullptr) {
      set_cause(env, object, inner);
    }
  }
  return object;
}

void throw_new_error(napi_env env, const BindingError& error) {
  const std::string_view name = error_status_name(error.status);
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_value object = nullptr;
  if (napi_create_string_utf8(env, name.data(), name.size(), &code) != napi_ok) return;
  if (napi_create_string_utf8(env, error.message.data(), error.message.size(), &message) != napi_ok) return;
  if (napi_create_error(env, code, message, &object) != napi_ok) return;
  if (error.cause) {
    // Without its cause the error is still worth throwing.
    if (napi_value cause = cause_value(env, *error.cause); cause != nullptr) {
      set_cause(env, object, cause);
    }
  }
  napi_throw(env, object);
}

}  // namespace

void throw_error(napi_env env, BindingError error) noexcept {
  if (error.status == ErrorStatus::PendingException) return;
  if (rethrow_pending(env)) return;
  if (error.captured_value.has_value()) {
    napi_value value = error.captured_value.take();
    if (value != nullptr) {
      napi_throw(env, value);
      return;
    }
  }
  throw_new_error(env, error);
}

}  // namespace vesk::binding
