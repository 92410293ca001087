// InferenceSession: an ONNX Runtime session for one model file, with the
// descriptions of its inputs and outputs.
//
// The process-wide ONNX Runtime environment is created on the first successful
// create() of the process (safe when several threads construct sessions at once)
// and lives until the process ends.
//
// Thread-safety: a created session is read-only here; Run may be called on it from
// any thread (ONNX Runtime allows concurrent runs of one session).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/run_control.h"
#include "vesk/result.h"

struct OrtApi;
struct OrtSession;
struct OrtValue;

namespace vesk {

// An input's or output's description as the runtime gives it.
struct ValueInfo {
  std::string name;
  int value_type = 0;         // ONNXType (1 = tensor)
  int element_type = 0;       // ONNXTensorElementDataType, for tensors
  std::vector<int64_t> dims;  // -1 for a symbolic dimension
};

class InferenceSession {
 public:
  // Creates a session for the model at `model_path` with all graph optimizations and
  // `intra_op_threads` intra-operation threads (spinning while they wait for work), the
  // runtime's CPU arena kept across runs and no memory pattern. The session runs the
  // graph derived by derive_first_row_graph when the file's graph is recognised, with the
  // blocks fuse_encoder_blocks rewrites fused (unfused when the runtime refuses the fused
  // operators), else the whole graph (NODE_DEBUG=vesk logs why on standard error). Messages as "Failed to create ONNX
  // Runtime session: <runtime message>" and the like; a path that is missing or is no
  // regular file (a folder, a FIFO, a device) fails at once, naming the path. When the
  // threads cannot be started, fails with "Failed to start N inference threads: ...".
  static Result<InferenceSession> create(const std::string& model_path, int intra_op_threads);

  InferenceSession(InferenceSession&&) noexcept;
  InferenceSession& operator=(InferenceSession&&) noexcept;
  ~InferenceSession();

  const std::vector<ValueInfo>& inputs() const;
  // The outputs the session computes: "attention_6" alone, of shape [batch, heads, 1,
  // sequence], when the file's graph was recognised and only its first-position row
  // is computed; else every output the file declares.
  const std::vector<ValueInfo>& outputs() const;
  // The outputs the model file declares (the same as outputs() for a graph run whole).
  const std::vector<ValueInfo>& declared_outputs() const;
  OrtSession* handle() const;

  // Runs the session once with the named inputs, filling `outputs[k]` (owned by the
  // caller afterwards) for each requested output name. With a control,
  // `control->cancel()` terminates the run, and a run
  // cancelled before or while it runs fails with CANCELLED_MESSAGE; other failures
  // carry the runtime's own message. Safe to call from several threads at once.
  Status run(const char* const* input_names, const OrtValue* const* inputs, size_t input_count,
             const char* const* output_names, size_t output_count, OrtValue** outputs,
             RunControl* control = nullptr) const;
  // The API table the session was made with (API version 18).
  const OrtApi& api() const;

  struct Impl;

 private:
  explicit InferenceSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True once the process-wide environment exists (for tests).
bool ort_environment_created();

}  // namespace vesk
