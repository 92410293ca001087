// Threadsafe functions are a Node-API version 4 feature; the rest of the module keeps to
// version 1. The version must be set before anything includes node_api.h.
#undef NAPI_VERSION
#define NAPI_VERSION 4
#include <node_api.h>

#include "binding/progress_bridge.h"

#include <atomic>

namespace vesk::binding {

struct ProgressBridge::State {
  napi_threadsafe_function function = nullptr;
  size_t total = 0;
  std::atomic<size_t> done{0};  // the latest report, written by the pool thread
  size_t delivered = 0;         // the latest report called, on the JavaScript thread
  bool settled = false;         // set on the JavaScript thread once the call ends
};

namespace {

// Calls `callback(done, total)`. A report that cannot be made, or an exception the
// callback throws, concerns nobody: it is dropped.
void call_progress(napi_env env, napi_value callback, size_t done, size_t total) {
  napi_value arguments[2] = {nullptr, nullptr};
  napi_value receiver = nullptr;
  napi_value ignored = nullptr;
  if (napi_create_double(env, static_cast<double>(done), &arguments[0]) == napi_ok &&
      napi_create_double(env, static_cast<double>(total), &arguments[1]) == napi_ok &&
      napi_get_undefined(env, &receiver) == napi_ok) {
    napi_call_function(env, receiver, callback, 2, arguments, &ignored);
  }
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) napi_get_and_clear_last_exception(env, &ignored);
}

void call_js(napi_env env, napi_value callback, void* context, void* /*data*/) {
  auto* state = static_cast<ProgressBridge::State*>(context);
  if (env == nullptr || callback == nullptr || state->settled) return;
  const size_t done = state->done.load(std::memory_order_relaxed);
  // Two queued reports may both find the latest count: it is called once.
  if (done <= state->delivered) return;
  state->delivered = done;
  call_progress(env, callback, done, state->total);
}

void finalize_state(napi_env /*env*/, void* data, void* /*hint*/) { delete static_cast<ProgressBridge::State*>(data); }

}  // namespace

BindingResult<std::unique_ptr<ProgressBridge>> ProgressBridge::start(napi_env env, napi_value callback, size_t total) {
  constexpr const char* FAILED = "Failed to create progress callback";
  auto state = std::make_unique<State>();
  state->total = total;
  napi_value name = nullptr;
  napi_status status = napi_create_string_utf8(env, "onProgress", NAPI_AUTO_LENGTH, &name);
  if (status != napi_ok) return napi_failure(status, FAILED);
  napi_ref reference = nullptr;
  status = napi_create_reference(env, callback, 1, &reference);
  if (status != napi_ok) return napi_failure(status, FAILED);
  napi_threadsafe_function function = nullptr;
  status = napi_create_threadsafe_function(env, callback, nullptr, name, 0, 1, state.get(), finalize_state, state.get(),
                                           call_js, &function);
  if (status != napi_ok) {
    napi_delete_reference(env, reference);
    return napi_failure(status, FAILED);
  }
  State* owned = state.release();  // the function's finalizer frees it
  owned->function = function;
  // The pending work keeps the loop alive; the bridge must not keep it alive beyond that.
  napi_unref_threadsafe_function(env, function);
  return std::unique_ptr<ProgressBridge>(new ProgressBridge(env, owned, reference, total));
}

ProgressBridge::~ProgressBridge() {
  state_->settled = true;
  napi_release_threadsafe_function(state_->function, napi_tsfn_release);
  napi_delete_reference(env_, callback_);
}

void ProgressBridge::report(size_t done) {
  const auto now = std::chrono::steady_clock::now();
  if (done >= total_ || now - last_report_ < PROGRESS_INTERVAL) return;
  last_report_ = now;
  state_->done.store(done, std::memory_order_relaxed);
  napi_call_threadsafe_function(state_->function, nullptr, napi_tsfn_nonblocking);
}

void ProgressBridge::finish() {
  state_->settled = true;
  napi_value callback = nullptr;
  if (napi_get_reference_value(env_, callback_, &callback) == napi_ok && callback != nullptr) {
    call_progress(env_, callback, total_, total_);
  }
}

}  // namespace vesk::binding
