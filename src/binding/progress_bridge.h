// ProgressBridge: the progress callback of a Promise method, called on the JavaScript
// thread with `(done, total)` (texts) while the computation runs on a pool thread.
//
// The pool thread reports after each step; a report reaches JavaScript at most every
// PROGRESS_INTERVAL, and finish() makes the last one, `(total, total)`, before the
// call resolves. Reports still queued once the call is settled are dropped. The callback
// must not throw (the JavaScript entry passes one that catches); what it throws anyway
// is dropped.
//
// Thread-safety: report() on the pool thread running the computation; everything else on
// the environment's JavaScript thread.
#pragma once

#include <node_api.h>

#include <chrono>
#include <cstddef>
#include <memory>

#include "binding/binding_error.h"

namespace vesk::binding {

inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{100};

class ProgressBridge {
 public:
  // Bridges to `callback`, a function, for a call over `total` texts. Fails with the
  // failing call's status and "Failed to create progress callback".
  static BindingResult<std::unique_ptr<ProgressBridge>> start(napi_env env, napi_value callback, size_t total);
  ~ProgressBridge();
  ProgressBridge(const ProgressBridge&) = delete;
  ProgressBridge& operator=(const ProgressBridge&) = delete;

  // `done` texts are finished. Never blocks and never fails (a report that cannot be
  // queued is skipped).
  void report(size_t done);

  // The last report.
  void finish();

  struct State;

 private:
  ProgressBridge(napi_env env, State* state, napi_ref callback, size_t total)
      : env_(env), state_(state), callback_(callback), total_(total) {}

  napi_env env_;
  State* state_;  // with the threadsafe function; owned by that function, freed by its finalizer
  napi_ref callback_;
  size_t total_;
  std::chrono::steady_clock::time_point last_report_{};
};

}  // namespace vesk::binding
