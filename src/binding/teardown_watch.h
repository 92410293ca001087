// TeardownWatch: notices that an environment has begun to stop (a worker being
// terminated), so that computations it waits for can be told to end first.
//
// Node.js waits for an environment's async work to finish before it runs any cleanup
// hook, so a hook cannot stop a long computation. Once it stops an environment, though,
// no script may run in it any more; a check handle on the environment's event loop
// probes for that after every poll and reports it while the loop still turns.
//
// Thread-safety: start, the destructor and the callback run on the environment's
// JavaScript thread.
#pragma once

#include <node_api.h>

#include <memory>

namespace vesk::binding {

class TeardownWatch {
 public:
  using Callback = void (*)(void* data);

  // Watches `env`; `on_stop(data)` is called at most once, when the environment stops.
  // nullptr when the event loop cannot be watched (the module was built without libuv's
  // header, or a call failed): the caller then simply runs unwatched.
  static std::unique_ptr<TeardownWatch> start(napi_env env, Callback on_stop, void* data);

  ~TeardownWatch();
  TeardownWatch(const TeardownWatch&) = delete;
  TeardownWatch& operator=(const TeardownWatch&) = delete;

  struct Handle;

 private:
  explicit TeardownWatch(Handle* handle) : handle_(handle) {}
  Handle* handle_;  // freed by the event loop once it has closed the check handle
};

}  // namespace vesk::binding
