/*
 * Keeps the runs in progress in a list under one mutex and tells each of them to stop when the
 * control is cancelled.
 */
#include "model/run_control.h"

#include <algorithm>

#include "model/ort_api.h"

namespace vesk {
namespace {

// A registered run exists only after ort_api() succeeded, so the table is loaded.
void terminate(OrtRunOptions* options) {
  const OrtApi& api = loaded_ort_api();
  api.ReleaseStatus(api.RunOptionsSetTerminate(options));
}

}  // namespace

void RunControl::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The flag is set while the mutex is held, so a run being registered is either in runs_ for this
  // loop or sees the flag in register_run.
  cancelled_.store(true, std::memory_order_release);
  for (OrtRunOptions* options : runs_) terminate(options);
}

void RunControl::register_run(OrtRunOptions* options) {
  std::lock_guard<std::mutex> lock(mutex_);
  runs_.push_back(options);
  if (cancelled_.load(std::memory_order_acquire)) terminate(options);
}

void RunControl::unregister_run(OrtRunOptions* options) {
  std::lock_guard<std::mutex> lock(mutex_);
  runs_.erase(std::remove(runs_.begin(), runs_.end(), options), runs_.end());
}

}  // namespace vesk
