#include "binding/async_call.h"

#include <utility>

#include "binding/callback_guard.h"
#include "binding/js_vesk.h"
#include "binding/method_call.h"
#include "binding/progress_bridge.h"
#include "binding/read_texts.h"
#include "binding/teardown_watch.h"

namespace vesk::binding {
namespace {

// The JavaScript value `error` stands for, as throw_error would throw it, taken back
// from the pending exception so that a Promise can be rejected with it.
napi_value error_value(napi_env env, BindingError error) {
  throw_error(env, std::move(error));
  napi_value value = nullptr;
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending &&
      napi_get_and_clear_last_exception(env, &value) == napi_ok && value != nullptr) {
    return value;
  }
  napi_get_undefined(env, &value);
  return value;
}

// The value an aborted signal rejects with: its reason, or a new Error named
// "AbortError" when it has none. A getter that throws gives its exception.
napi_value abort_reason(napi_env env, napi_value signal) {
  napi_value reason = nullptr;
  napi_valuetype type = napi_undefined;
  if (napi_get_named_property(env, signal, "reason", &reason) == napi_ok &&
      napi_typeof(env, reason, &type) == napi_ok && type != napi_undefined) {
    return reason;
  }
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    return error_value(env, BindingError{ErrorStatus::PendingException, {}, {}});
  }
  napi_value message = nullptr;
  napi_value name = nullptr;
  napi_value error = nullptr;
  napi_create_string_utf8(env, "This operation was aborted", NAPI_AUTO_LENGTH, &message);
  napi_create_string_utf8(env, "AbortError", NAPI_AUTO_LENGTH, &name);
  if (napi_create_error(env, nullptr, message, &error) != napi_ok) return error_value(env, {});
  napi_set_named_property(env, error, "name", name);
  return error;
}

// Calls signal[method]("abort", listener), as addEventListener or removeEventListener.
BindingStatus call_signal_method(napi_env env, napi_value signal, const char* method, napi_value listener) {
  napi_value function = nullptr;
  napi_value type = nullptr;
  napi_status status = napi_get_named_property(env, signal, method, &function);
  if (status == napi_ok) status = napi_create_string_utf8(env, "abort", NAPI_AUTO_LENGTH, &type);
  if (status == napi_ok) {
    const napi_value arguments[] = {type, listener};
    napi_value ignored = nullptr;
    status = napi_call_function(env, signal, function, 2, arguments, &ignored);
  }
  if (status != napi_ok) return fail_with(error_from_failed_call(env, status));
  return {};
}

// The `signal` of a call's options, or nullptr when there is none. Options that are
// undefined or null, or a signal that is undefined, mean no signal; anything else but
// an AbortSignal fails with InvalidArg.
BindingResult<napi_value> read_signal(napi_env env, napi_value options) {
  napi_valuetype type = napi_undefined;
  napi_status status = napi_typeof(env, options, &type);
  if (status != napi_ok) return fail_with(error_from_failed_call(env, status));
  if (type == napi_undefined || type == napi_null) return static_cast<napi_value>(nullptr);
  napi_value signal = nullptr;
  status = napi_get_named_property(env, options, "signal", &signal);
  if (status == napi_ok) status = napi_typeof(env, signal, &type);
  if (status != napi_ok) return fail_with(error_from_failed_call(env, status));
  if (type == napi_undefined) return static_cast<napi_value>(nullptr);
  napi_value global = nullptr;
  napi_value abort_signal = nullptr;
  napi_valuetype class_type = napi_undefined;
  bool is_signal = false;
  status = napi_get_global(env, &global);
  if (status == napi_ok) status = napi_get_named_property(env, global, "AbortSignal", &abort_signal);
  if (status == napi_ok) status = napi_typeof(env, abort_signal, &class_type);
  if (status == napi_ok && class_type == napi_function && type == napi_object) {
    status = napi_instanceof(env, signal, abort_signal, &is_signal);
  }
  if (status != napi_ok) return fail_with(error_from_failed_call(env, status));
  if (!is_signal) return napi_failure(napi_invalid_arg, "Given options.signal is not an AbortSignal");
  return signal;
}

// The `onProgress` of a call's options, or nullptr when there is none (options undefined
// or null, or the property undefined); anything else but a function fails with InvalidArg.
BindingResult<napi_value> read_on_progress(napi_env env, napi_value options) {
  napi_valuetype type = napi_undefined;
  napi_status status = napi_typeof(env, options, &type);
  if (status != napi_ok) return fail_with(error_from_failed_call(env, status));
  if (type == napi_undefined || type == napi_null) return static_cast<napi_value>(nullptr);
  napi_value callback = nullptr;
  status = napi_get_named_property(env, options, "onProgress", &callback);
  if (status == napi_ok) status = napi_typeof(env, callback, &type);
  if (status != napi_ok) return fail_with(error_from_failed_call(env, status));
  if (type == napi_undefined) return static_cast<napi_value>(nullptr);
  if (type != napi_function) return napi_failure(napi_invalid_arg, "Given options.onProgress is not a function");
  return callback;
}

BindingResult<bool> read_aborted(napi_env env, napi_value signal) {
  napi_value value = nullptr;
  bool aborted = false;
  napi_status status = napi_get_named_property(env, signal, "aborted", &value);
  if (status == napi_ok) status = napi_get_value_bool(env, value, &aborted);
  if (status != napi_ok) return fail_with(error_from_failed_call(env, status));
  return aborted;
}

class PendingCall;

// What the abort listener knows of its call: cleared when the call ends, so that a
// listener that outlives it does nothing. Owned jointly by the call and the listener.
struct AbortLink {
  PendingCall* call = nullptr;
};

void finalize_link(napi_env /*env*/, void* data, void* /*hint*/) {
  delete static_cast<std::shared_ptr<AbortLink>*>(data);
}

// One call from its start to the end of its computation. Lives on the heap; deleted on
// the JavaScript thread by the work's completion, or at once when it never starts.
class PendingCall {
 public:
  PendingCall(napi_env env, napi_deferred deferred) : env_(env), deferred_(deferred) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  ~PendingCall() {
    watch_.reset();
    progress_.reset();
    if (link_) link_->call = nullptr;
    if (signal_ != nullptr && listener_ != nullptr) {
      napi_value signal = nullptr;
      napi_value listener = nullptr;
      if (napi_get_reference_value(env_, signal_, &signal) == napi_ok &&
          napi_get_reference_value(env_, listener_, &listener) == napi_ok && signal != nullptr && listener != nullptr) {
        if (!call_signal_method(env_, signal, "removeEventListener", listener)) {
          // Whatever the signal threw concerns nobody now.
          napi_value ignored = nullptr;
          napi_get_and_clear_last_exception(env_, &ignored);
        }
      }
    }
    if (signal_ != nullptr) napi_delete_reference(env_, signal_);
    if (listener_ != nullptr) napi_delete_reference(env_, listener_);
    if (work_ != nullptr) napi_delete_async_work(env_, work_);
    if (!settled_) reject(error_value(env_, BindingError{ErrorStatus::GenericFailure, "Native error", {}}));
  }

  // Reads `this`, the texts and the options, and queues the computation. Once queued()
  // holds, the work's completion owns and deletes the call; a failure before that is
  // returned for the caller to reject with, and the call is deleted at once.
  BindingStatus launch(napi_callback_info info, const char* name, const JobFactory& make_job) {
    auto call = read_method_call(env_, info);
    if (!call) return forward_error(std::move(call));
    auto texts = read_texts(env_, call->argument);
    if (!texts) return forward_error(std::move(texts));
    auto signal = read_signal(env_, call->options);
    if (!signal) return forward_error(std::move(signal));
    if (*signal != nullptr) {
      auto aborted = read_aborted(env_, *signal);
      if (!aborted) return forward_error(std::move(aborted));
      if (*aborted) {
        reject(abort_reason(env_, *signal));
        return {};
      }
    }
    auto on_progress = read_on_progress(env_, call->options);
    if (!on_progress) return forward_error(std::move(on_progress));
    const size_t total = texts->size();
    job_ = make_job(call->native->model, std::move(*texts));
    if (*on_progress != nullptr) {
      auto bridge = ProgressBridge::start(env_, *on_progress, total, [this](napi_value exception) {
        control_.cancel();
        reject(exception);
      });
      if (!bridge) return forward_error(std::move(bridge));
      progress_ = std::move(*bridge);
      report_ = [bridge = progress_.get()](size_t done) { bridge->report(done); };
    }

    napi_value resource_name = nullptr;
    napi_status status = napi_create_string_utf8(env_, name, NAPI_AUTO_LENGTH, &resource_name);
    if (status == napi_ok) {
      status = napi_create_async_work(env_, nullptr, resource_name, execute, complete, this, &work_);
    }
    if (status != napi_ok) return napi_failure(status, "Failed to create async work");
    if (*signal != nullptr) {
      if (auto listening = listen(*signal); !listening) return listening;
    }
    status = napi_queue_async_work(env_, work_);
    if (status != napi_ok) return napi_failure(status, "Failed to queue async work");
    queued_ = true;
    // A worker terminated meanwhile waits for the work: it is cancelled first.
    watch_ = TeardownWatch::start(env_, on_stop, this);
    return {};
  }

  bool queued() const { return queued_; }

  void reject(napi_value reason) {
    if (settled_) return;
    settled_ = true;
    napi_reject_deferred(env_, deferred_, reason);
  }

  void reject(BindingError error) { reject(error_value(env_, std::move(error))); }

  void abort() {
    if (settled_) return;
    control_.cancel();
    napi_value signal = nullptr;
    if (napi_get_reference_value(env_, signal_, &signal) != napi_ok || signal == nullptr) {
      reject(BindingError{ErrorStatus::GenericFailure, "Native error", {}});
      return;
    }
    reject(abort_reason(env_, signal));
  }

 private:
  BindingStatus listen(napi_value signal) {
    link_ = std::make_shared<AbortLink>(AbortLink{this});
    auto* held = new std::shared_ptr<AbortLink>(link_);
    napi_value listener = nullptr;
    napi_status status = napi_create_function(env_, "onAbort", NAPI_AUTO_LENGTH, on_abort, held, &listener);
    if (status == napi_ok) status = napi_wrap(env_, listener, held, finalize_link, nullptr, nullptr);
    if (status != napi_ok) {
      delete held;
      return fail_with(error_from_failed_call(env_, status));
    }
    status = napi_create_reference(env_, signal, 1, &signal_);
    if (status == napi_ok) status = napi_create_reference(env_, listener, 1, &listener_);
    if (status != napi_ok) return fail_with(error_from_failed_call(env_, status));
    auto added = call_signal_method(env_, signal, "addEventListener", listener);
    if (!added) {
      napi_delete_reference(env_, listener_);
      listener_ = nullptr;  // nothing to remove
    }
    return added;
  }

  static napi_value on_abort(napi_env env, napi_callback_info info) {
    void* data = nullptr;
    if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) != napi_ok || data == nullptr) return nullptr;
    const std::shared_ptr<AbortLink>& link = *static_cast<std::shared_ptr<AbortLink>*>(data);
    if (link->call != nullptr) link->call->abort();
    return nullptr;
  }

  static void on_stop(void* data) { static_cast<PendingCall*>(data)->control_.cancel(); }

  static void execute(napi_env /*env*/, void* data) {
    auto* call = static_cast<PendingCall*>(data);
    call->job_->run(call->control_, call->report_);
  }

  static void complete(napi_env env, napi_status status, void* data) {
    std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
    if (call->settled_) return;
    guard_callback(env, [&]() -> BindingResult<napi_value> {
      if (status != napi_ok) {
        call->reject(napi_failure(status, "Async work ended with status " + std::to_string(status)).error);
        return static_cast<napi_value>(nullptr);
      }
      auto value = call->job_->settle(env);
      if (value && call->progress_) {
        if (auto finished = call->progress_->finish(); !finished) value = forward_error(std::move(finished));
        if (call->settled_) return static_cast<napi_value>(nullptr);  // the callback aborted the call
      }
      if (!value) {
        call->reject(std::move(value).error());
      } else {
        call->settled_ = true;
        napi_resolve_deferred(env, call->deferred_, *value);
      }
      return static_cast<napi_value>(nullptr);
    });
    // guard_callback threw whatever escaped the body; the Promise takes it instead.
    bool pending = false;
    if (!call->settled_ && napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      napi_value exception = nullptr;
      if (napi_get_and_clear_last_exception(env, &exception) == napi_ok) call->reject(exception);
    }
  }

  napi_env env_;
  napi_deferred deferred_;
  bool settled_ = false;
  bool queued_ = false;
  napi_async_work work_ = nullptr;
  napi_ref signal_ = nullptr;
  napi_ref listener_ = nullptr;
  std::shared_ptr<AbortLink> link_;
  std::unique_ptr<AsyncJob> job_;
  RunControl control_;
  std::unique_ptr<TeardownWatch> watch_;
  std::unique_ptr<ProgressBridge> progress_;
  DocumentProgress report_;
};

}  // namespace

napi_value start_async_call(napi_env env, napi_callback_info info, const char* name, const JobFactory& make_job) {
  napi_value promise = nullptr;
  napi_deferred deferred = nullptr;
  const napi_status status = napi_create_promise(env, &deferred, &promise);
  if (status != napi_ok) {
    return guard_callback(
        env, [&]() -> BindingResult<napi_value> { return napi_failure(status, "Failed to create Promise"); });
  }
  PendingCall* call = nullptr;
  try {
    call = new PendingCall(env, deferred);
  } catch (const std::bad_alloc&) {
    napi_reject_deferred(env, deferred,
                         error_value(env, BindingError{ErrorStatus::GenericFailure, "Out of memory", {}}));
    return promise;
  }
  std::unique_ptr<PendingCall> owner(call);
  guard_callback(env, [&]() -> BindingResult<napi_value> {
    auto launched = call->launch(info, name, make_job);
    if (!launched) call->reject(std::move(launched).error());
    return static_cast<napi_value>(nullptr);
  });
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value exception = nullptr;
    if (napi_get_and_clear_last_exception(env, &exception) == napi_ok) call->reject(exception);
  }
  if (call->queued()) static_cast<void>(owner.release());  // the async work's completion deletes it
  return promise;
}

}  // namespace vesk::binding
