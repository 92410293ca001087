// The bare runs the benchmarks compare against: the session run directly on padded input_ids,
// one run a batch, with nothing of the library around it. Single-threaded use only.
#pragma once

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "model/ort_api.h"
#include "model/vesk_model.h"

namespace bench {

// The texts' indices sorted by length (stable), cut into batches of `size`.
inline std::vector<std::vector<size_t>> sorted_batches(const std::vector<std::vector<int64_t>>& ids, size_t size) {
  std::vector<size_t> order(ids.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Only indices move, so the batches refer back to the caller's list; texts of equal length keep
  // their input order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ids[a].size() < ids[b].size(); });
  std::vector<std::vector<size_t>> batches;
  // `size` must be at least 1, since with 0 the loop would never advance. The last batch takes
  // what is left: 70 texts with a size of 32 give batches of 32, 32 and 6.
  for (size_t k = 0; k < order.size(); k += size) {
    batches.emplace_back(order.begin() + ptrdiff_t(k), order.begin() + ptrdiff_t(std::min(order.size(), k + size)));
  }
  return batches;
}

// The constructor pads every batch once up front, so a timed run() only wraps the stored ids in
// tensors, runs the session and releases the values. The api and session are borrowed and must
// outlive this object.
class BareRuns {
 public:
  BareRuns(const vesk::VeskModel& model, const std::vector<std::vector<int64_t>>& ids,
           const std::vector<std::vector<size_t>>& batches, int64_t pad_id)
      : BareRuns(model.session.api(), model.session.handle(), output_names(model), ids, batches, pad_id) {}
  // Runs on `session` (not owned), requesting `outputs`.
  BareRuns(const OrtApi& api, OrtSession* session, std::vector<std::string> outputs,
           const std::vector<std::vector<int64_t>>& ids, const std::vector<std::vector<size_t>>& batches,
           int64_t pad_id)
      : api_(api), session_(session), output_strings_(std::move(outputs)) {
    vesk::take_status_message(api_.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory_));
    for (const auto& batch : batches) {
      // Each batch is padded on the right to its own longest text, row after row: texts of 3 and 5
      // ids give 10 values, two of them pad_id, with shape {2, 5}.
      size_t length = 0;
      for (size_t i : batch) length = std::max(length, ids[i].size());
      std::vector<int64_t> data;
      for (size_t i : batch) {
        data.insert(data.end(), ids[i].begin(), ids[i].end());
        data.insert(data.end(), length - ids[i].size(), pad_id);
      }
      data_.push_back(std::move(data));
      shapes_.push_back({int64_t(batch.size()), int64_t(length)});
    }
    for (const std::string& output : output_strings_) names_.push_back(output.c_str());
  }
  // A copy would release memory_ a second time, and its names_ would still point into the source's
  // strings.
  BareRuns(const BareRuns&) = delete;
  BareRuns& operator=(const BareRuns&) = delete;
  ~BareRuns() { api_.ReleaseMemoryInfo(memory_); }

  // Runs the batches in order and stops at the first one that fails, leaving the rest unrun.
  bool run() {
    const char* input_names[] = {"input_ids"};
    for (size_t b = 0; b < data_.size(); ++b) {
      OrtValue* input = nullptr;
      // The tensor uses the buffer in data_ without copying it, so that buffer must stay in place
      // until the input is released.
      vesk::take_status_message(
          api_.CreateTensorWithDataAsOrtValue(memory_, data_[b].data(), data_[b].size() * sizeof(int64_t),
                                              shapes_[b].data(), 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &input));
      // Null entries make the runtime allocate the outputs itself; they are released below before
      // the error is checked, so a failed run frees them too.
      std::vector<OrtValue*> outputs(names_.size(), nullptr);
      const std::string error = vesk::take_status_message(
          api_.Run(session_, run_options_, input_names, &input, 1, names_.data(), names_.size(), outputs.data()));
      for (OrtValue* value : outputs) api_.ReleaseValue(value);
      api_.ReleaseValue(input);
      if (!error.empty()) {
        std::fprintf(stderr, "Run: %s\n", error.c_str());
        return false;
      }
    }
    return true;
  }
  size_t batches() const { return data_.size(); }
  // Options for every run (not owned; nullptr: none).
  void set_run_options(OrtRunOptions* options) { run_options_ = options; }

 private:
  // Static because the delegating constructor calls it before any member exists.
  static std::vector<std::string> output_names(const vesk::VeskModel& model) {
    std::vector<std::string> names;
    for (const auto& output : model.session.outputs()) names.push_back(output.name);
    return names;
  }

  const OrtApi& api_;
  OrtSession* session_;
  OrtRunOptions* run_options_ = nullptr;
  // Owns the characters that names_ points to, so it must not change once names_ is filled.
  std::vector<std::string> output_strings_;
  OrtMemoryInfo* memory_ = nullptr;
  // Entry b here and entry b of shapes_ describe the same batch.
  std::vector<std::vector<int64_t>> data_;
  std::vector<std::vector<int64_t>> shapes_;
  std::vector<const char*> names_;
};

}  // namespace bench
