// RunControl: lets one thread stop a document or query call running on another.
//
// cancel() raises a flag that the call checks between its steps, and terminates the
// ONNX Runtime run in progress, whose options the session registers for the length
// of the run. Once cancelled, a control stays cancelled; use a new one per call.
//
// Thread-safety: every method may be called from any thread at any time.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

struct OrtRunOptions;

namespace vesk {

// The failure message of a call stopped by its RunControl.
inline constexpr const char* CANCELLED_MESSAGE = "Cancelled";

class RunControl {
 public:
  RunControl() = default;
  RunControl(const RunControl&) = delete;
  RunControl& operator=(const RunControl&) = delete;

  // Stops the call promptly: later checks see cancelled(), and every registered run
  // is told to terminate. Idempotent.
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Registers the options of a run about to start (the session does this); when the
  // control is already cancelled they are set to terminate at once. `options` must
  // stay valid until unregister_run(options).
  void register_run(OrtRunOptions* options);
  void unregister_run(OrtRunOptions* options);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::vector<OrtRunOptions*> runs_;
};

}  // namespace vesk
