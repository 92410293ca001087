/*
 * Runs one computation of a model over texts on a pool thread and settles a Promise with its
 * outcome. prepare_async_call reads the arguments, has the factory build the job and wraps a
 * shared PendingCall in a JavaScript object. Its start creates the Promise and queues execute;
 * complete later settles the Promise on the JavaScript thread. Whichever of cancel, a failure or
 * completion settles first wins, and settled_ makes the others do nothing.
 */
#include "binding/async_call.h"

#include <utility>

#include "binding/callback_guard.h"
#include "binding/js_vesk.h"
#include "binding/method_call.h"
#include "binding/progress_bridge.h"
#include "binding/read_texts.h"
#include "binding/tagged_objects.h"
#include "binding/teardown_watch.h"

namespace vesk::binding {
namespace {

constexpr const char* NOT_A_CALL = "Failed to unwrap the pending call from napi value";

// The JavaScript value `error` stands for, as throw_error would throw it, taken back
// from the pending exception so that a Promise can be rejected with it.
napi_value error_value(napi_env env, BindingError error) {
  // For status PendingException throw_error throws nothing and leaves the exception already there.
  // Either way the pending value is the one to reject with, and taking it keeps it from also
  // leaving the callback.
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

// One call from its preparation to the end of its computation. Owned by the JavaScript
// object of the call and, while queued, by itself; destroyed on the JavaScript thread.
class PendingCall : public std::enable_shared_from_this<PendingCall> {
 public:
  PendingCall(napi_env env, const char* name, std::unique_ptr<AsyncJob> job, size_t total)
      : env_(env), name_(name), job_(std::move(job)), total_(total) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  // The Promise of the call's result; every failure after its creation rejects it.
  BindingResult<napi_value> start(napi_value report) {
    // deferred_ stays set after the Promise settles, so even a finished call cannot start again.
    // This error and a failed Promise creation are thrown by start, not delivered as a rejection.
    if (deferred_ != nullptr) return napi_failure(napi_generic_failure, "The call has already started");
    napi_value promise = nullptr;
    const napi_status status = napi_create_promise(env_, &deferred_, &promise);
    if (status != napi_ok) return napi_failure(status, "Failed to create Promise");
    if (auto queued = queue(report); !queued) reject(std::move(queued).error());
    return promise;
  }

  void cancel() {
    // Before start there is no Promise to reject, but a later start hands the job this same
    // control. After settlement the reject below does nothing.
    control_.cancel();
    if (deferred_ != nullptr) reject(BindingError{ErrorStatus::Cancelled, CANCELLED_MESSAGE, {}});
  }

 private:
  BindingStatus queue(napi_value report) {
    napi_valuetype type = napi_undefined;
    napi_status status = napi_typeof(env_, report, &type);
    if (status != napi_ok) return fail_with(error_from_failed_call(env_, status));
    if (type == napi_function) {
      auto bridge = ProgressBridge::start(env_, report, total_);
      if (!bridge) return forward_error(std::move(bridge));
      progress_ = std::move(*bridge);
      // The raw pointer stays valid for the pool thread because complete releases progress_ only
      // after the work has ended. When `report` is not a function, report_ stays empty.
      report_ = [bridge = progress_.get()](size_t done) { bridge->report(done); };
    }
    napi_value resource_name = nullptr;
    status = napi_create_string_utf8(env_, name_, NAPI_AUTO_LENGTH, &resource_name);
    if (status == napi_ok) {
      status = napi_create_async_work(env_, nullptr, resource_name, execute, complete, this, &work_);
    }
    if (status != napi_ok) return napi_failure(status, "Failed to create async work");
    status = napi_queue_async_work(env_, work_);
    if (status != napi_ok) {
      napi_delete_async_work(env_, work_);
      work_ = nullptr;
      return napi_failure(status, "Failed to queue async work");
    }
    // The work holds only a raw `this`, so this share keeps the call alive if its JavaScript
    // object is collected first. Setting it after queueing is in time, since complete runs on this
    // same thread; set earlier, it would be a lasting cycle if queueing failed.
    self_ = shared_from_this();
    // A worker terminated meanwhile waits for the work: it is cancelled first.
    watch_ = TeardownWatch::start(env_, on_stop, this);
    return {};
  }

  // Node-API frees a deferred once it is resolved or rejected, so it must not be used twice;
  // settled_ guards each use.
  void reject(napi_value reason) {
    if (settled_) return;
    settled_ = true;
    napi_reject_deferred(env_, deferred_, reason);
  }

  void reject(BindingError error) {
    // Checked before error_value, so that a settled call builds no Error and leaves a pending
    // exception alone.
    if (!settled_) reject(error_value(env_, std::move(error)));
  }

  static void on_stop(void* data) { static_cast<PendingCall*>(data)->control_.cancel(); }

  static void execute(napi_env /*env*/, void* data) {
    auto* call = static_cast<PendingCall*>(data);
    call->job_->run(call->control_, call->report_);
  }

  static void complete(napi_env env, napi_status status, void* data) {
    // Moving self_ into a local breaks the cycle, yet keeps the call alive to the end of this
    // function even when its JavaScript object is gone.
    const std::shared_ptr<PendingCall> call = std::move(static_cast<PendingCall*>(data)->self_);
    napi_delete_async_work(env, call->work_);
    call->work_ = nullptr;
    // The watch holds a raw pointer to the call, and with the work ended there is nothing left to
    // cancel.
    call->watch_.reset();
    guard_callback(env, [&]() -> BindingResult<napi_value> {
      if (call->settled_) return static_cast<napi_value>(nullptr);
      if (status != napi_ok) {
        call->reject(napi_failure(status, "Async work ended with status " + std::to_string(status)).error);
        return static_cast<napi_value>(nullptr);
      }
      // The result is written before finish, so a failed call does not reach finish; finish comes
      // before resolving, so the last report precedes the Promise's outcome.
      auto value = call->job_->settle(env);
      if (value && call->progress_) {
        call->progress_->finish();
        if (call->settled_) return static_cast<napi_value>(nullptr);  // the callback cancelled the call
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
    // Settles a Promise still open here, as when the exception could not be taken. The resets then
    // free the bridge and the job now, not when the JavaScript object is collected.
    call->reject(BindingError{ErrorStatus::GenericFailure, "Native error", {}});
    call->progress_.reset();
    call->job_.reset();
  }

  napi_env env_;
  // Not copied: the string must outlive the call, because queue reads it only at start.
  const char* name_;
  std::unique_ptr<AsyncJob> job_;
  size_t total_;
  napi_deferred deferred_ = nullptr;
  bool settled_ = false;
  napi_async_work work_ = nullptr;
  RunControl control_;
  std::unique_ptr<TeardownWatch> watch_;
  std::unique_ptr<ProgressBridge> progress_;
  DocumentProgress report_;
  std::shared_ptr<PendingCall> self_;  // while the work is queued
};

using CallOwner = std::shared_ptr<PendingCall>;

void finalize_call(napi_env /*env*/, void* data, void* /*hint*/) { delete static_cast<CallOwner*>(data); }

// The call behind `this` of start or cancel, and start's argument.
struct CallArguments {
  CallOwner call;
  napi_value argument = nullptr;
};

BindingResult<CallArguments> read_call_arguments(napi_env env, napi_callback_info info) {
  auto frame = read_call(env, info);
  if (!frame) return forward_error(std::move(frame));
  // The cast below relies on this tag check, since a script can call start or cancel on any
  // `this`. The copied owner keeps the call alive while the method runs.
  auto data = unwrap_tagged(env, frame->self, ObjectTag::PendingCall, NOT_A_CALL);
  if (!data) return forward_error(std::move(data));
  return CallArguments{*static_cast<CallOwner*>(*data), frame->arguments[0]};
}

napi_value start_call(napi_env env, napi_callback_info info) {
  return guard_callback(env, [&]() -> BindingResult<napi_value> {
    auto read = read_call_arguments(env, info);
    if (!read) return forward_error(std::move(read));
    return read->call->start(read->argument);
  });
}

napi_value cancel_call(napi_env env, napi_callback_info info) {
  return guard_callback(env, [&]() -> BindingResult<napi_value> {
    auto read = read_call_arguments(env, info);
    if (!read) return forward_error(std::move(read));
    read->call->cancel();
    napi_value undefined = nullptr;
    napi_get_undefined(env, &undefined);
    return undefined;
  });
}

// The JavaScript object of `call`: tagged, owning it, with start and cancel.
BindingResult<napi_value> call_object(napi_env env, CallOwner call) {
  constexpr const char* FAILED = "Failed to create the pending call";
  napi_value object = nullptr;
  napi_status status = napi_create_object(env, &object);
  const napi_property_descriptor methods[] = {
      {"start", nullptr, start_call, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"cancel", nullptr, cancel_call, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  if (status == napi_ok) status = napi_define_properties(env, object, std::size(methods), methods);
  if (status != napi_ok) return napi_failure(status, FAILED);
  if (auto tagged = tag_object(env, object, ObjectTag::PendingCall, FAILED); !tagged)
    return forward_error(std::move(tagged));
  // Until napi_wrap succeeds the unique_ptr owns this share, so a failed wrap frees it here; after
  // release only the finalizer may delete it.
  auto owner = std::make_unique<CallOwner>(std::move(call));
  status = napi_wrap(env, object, owner.get(), finalize_call, nullptr, nullptr);
  if (status != napi_ok) return napi_failure(status, FAILED);
  static_cast<void>(owner.release());  // the object's finalizer deletes it
  return object;
}

}  // namespace

napi_value prepare_async_call(napi_env env, napi_callback_info info, const char* name, const JobFactory& make_job) {
  return guard_callback(env, [&]() -> BindingResult<napi_value> {
    auto call = read_method_call(env, info, VeskCheck::TypeTag);
    if (!call) return forward_error(std::move(call));
    auto texts = read_texts(env, call->argument);
    if (!texts) return forward_error(std::move(texts));
    // Counted before the texts are moved into the job: three texts give a total of 3.
    const size_t total = texts->size();
    return call_object(
        env, std::make_shared<PendingCall>(env, name, make_job(call->native->model, std::move(*texts)), total));
  });
}

}  // namespace vesk::binding
