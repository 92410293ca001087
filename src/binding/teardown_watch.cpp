// napi_get_uv_event_loop is a Node-API version 2 function; the rest of the module keeps
// to version 1. The version must be set before anything includes node_api.h.
#undef NAPI_VERSION
#define NAPI_VERSION 2
#include <node_api.h>

#include "binding/teardown_watch.h"

#if __has_include(<uv.h>)
#include <uv.h>
#define VESK_HAVE_UV 1
#endif

namespace vesk::binding {

#ifdef VESK_HAVE_UV

struct TeardownWatch::Handle {
  uv_check_t check;
  napi_env env = nullptr;
  napi_ref probe = nullptr;  // a plain object whose property read tells whether script may run
  Callback on_stop = nullptr;
  void* data = nullptr;  // nullptr once the watch is over
};

namespace {

// Reading a data property of a plain object runs no script, but Node-API refuses it
// with napi_pending_exception, without any exception pending, once the environment
// may no longer run script.
bool stopping(napi_env env, napi_ref probe) {
  napi_handle_scope scope = nullptr;
  if (napi_open_handle_scope(env, &scope) != napi_ok) return false;
  napi_value object = nullptr;
  napi_value value = nullptr;
  bool result = false;
  if (napi_get_reference_value(env, probe, &object) == napi_ok && object != nullptr &&
      napi_get_named_property(env, object, "probe", &value) == napi_pending_exception) {
    bool pending = true;
    result = napi_is_exception_pending(env, &pending) == napi_ok && !pending;
  }
  napi_close_handle_scope(env, scope);
  return result;
}

void on_check(uv_check_t* check) {
  auto* handle = reinterpret_cast<TeardownWatch::Handle*>(check);
  if (handle->data == nullptr || !stopping(handle->env, handle->probe)) return;
  void* data = handle->data;
  handle->data = nullptr;
  uv_check_stop(check);
  handle->on_stop(data);
}

void on_closed(uv_handle_t* closed) { delete reinterpret_cast<TeardownWatch::Handle*>(closed); }

}  // namespace

std::unique_ptr<TeardownWatch> TeardownWatch::start(napi_env env, Callback on_stop, void* data) {
  uv_loop_t* loop = nullptr;
  if (napi_get_uv_event_loop(env, &loop) != napi_ok || loop == nullptr) return nullptr;
  auto handle = std::make_unique<Handle>();
  handle->env = env;
  handle->on_stop = on_stop;
  handle->data = data;
  napi_value object = nullptr;
  if (napi_create_object(env, &object) != napi_ok || napi_create_reference(env, object, 1, &handle->probe) != napi_ok) {
    return nullptr;
  }
  std::unique_ptr<TeardownWatch> watch(new TeardownWatch(handle.get()));
  if (uv_check_init(loop, &handle->check) != 0) {
    napi_delete_reference(env, handle->probe);
    watch->handle_ = nullptr;
    return nullptr;
  }
  // From here on only the loop may free the handle, after closing it.
  static_cast<void>(handle.release());
  uv_check_start(&watch->handle_->check, on_check);
  uv_unref(reinterpret_cast<uv_handle_t*>(&watch->handle_->check));  // a watch keeps no loop alive
  return watch;
}

TeardownWatch::~TeardownWatch() {
  if (handle_ == nullptr) return;
  handle_->data = nullptr;
  napi_delete_reference(handle_->env, handle_->probe);
  // Closed in the closing phase of the loop iteration that is running: a watch ends in
  // an async work's completion, even the last one an environment's teardown waits for.
  uv_close(reinterpret_cast<uv_handle_t*>(&handle_->check), on_closed);
}

#else

struct TeardownWatch::Handle {};

std::unique_ptr<TeardownWatch> TeardownWatch::start(napi_env, Callback, void*) { return nullptr; }

TeardownWatch::~TeardownWatch() = default;

#endif

}  // namespace vesk::binding
