// run_batch: one tokenizer batch and one session run for a list of texts.
//
// Thread-safety: reads the model only; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "model/run_control.h"
#include "model/vesk_model.h"
#include "vesk/result.h"

namespace vesk {

struct EncodedText {
  std::vector<uint32_t> ids;
  std::vector<uint32_t> attention_mask;
};

// attention_6 of one run: float data of shape [N, H, L, L], owned by the runtime's
// output value until this object is destroyed.
class AttentionTensor {
 public:
  AttentionTensor(AttentionTensor&&) noexcept;
  AttentionTensor& operator=(AttentionTensor&&) noexcept;
  ~AttentionTensor();

  const std::vector<int64_t>& shape() const;
  const float* data() const;

  struct Impl;
  explicit AttentionTensor(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

struct BatchOutput {
  std::vector<EncodedText> encoded;
  AttentionTensor attention;
};

// Encodes `texts` as one batch (padded to its longest text), runs the session once
// with the single input "input_ids" and returns "attention_6" with the ids and masks.
// Fails with "Failed to encode batch: ...", "Failed to run inference on model: ..."
// or a shape/output error, and for an empty list; the model is unchanged.
Result<BatchOutput> run_batch(const VeskModel& model, const std::vector<std::string>& texts);

// What sizes one run's working memory besides the batch shape. A dimension the
// graph leaves symbolic is taken as FALLBACK_HEADS / FALLBACK_HIDDEN.
struct ModelShape {
  uint64_t heads = 0;      // attention_6's declared head count
  uint64_t hidden = 0;     // the last dimension of the widest 3-d float output the file declares
  bool first_row = false;  // the session computes attention_6's first-position row only
};
inline constexpr uint64_t FALLBACK_HEADS = 16;
inline constexpr uint64_t FALLBACK_HIDDEN = 1024;

// The shape declared by the model's outputs, with the fallbacks filled in.
ModelShape model_shape(const VeskModel& model);

// Estimated peak bytes the runtime works with while running `texts` texts of
// `length` tokens: per token the input id and a fixed number of hidden-size float
// vectors (hidden states, the feed-forward intermediates, the hidden-state output),
// per text and head a fixed number of length x length float matrices (scores,
// probabilities, the attention_6 output; fewer when the session computes only
// attention_6's first-position row). Fitted to the peak of single runs of the
// bundled model; UINT64_MAX on overflow. Pure function.
uint64_t estimate_run_bytes(const ModelShape& shape, uint64_t texts, uint64_t length);

// Bounds on one run of the length-sorted plan.
struct BatchLimits {
  uint64_t max_run_bytes;  // estimate_run_bytes of a run
  size_t max_texts;        // texts of a run
  size_t max_tokens;       // texts x padded length of a run
};
// 384 MiB of estimate is about 10 texts of 512 tokens; a whole call of such runs peaks
// near 1.3 times the largest run's estimate above its start (the session runs without a
// memory pattern, so the arena reuses its blocks across shapes); 16384 tokens and 256 texts keep runs of
// short texts large enough that the per-run cost of the runtime stays small.
inline constexpr BatchLimits DEFAULT_BATCH_LIMITS{uint64_t{384} << 20, 256, 16384};

// One run of a plan: `count` texts from position `first` of the plan's order, all
// padded to `length` tokens (the longest of them).
struct PlannedRun {
  size_t first = 0;
  size_t count = 0;
  size_t length = 0;
};

struct BatchPlan {
  std::vector<size_t> order;  // input indices sorted by token count, ties in input order
  std::vector<PlannedRun> runs;
};

// Plans texts of the given token counts: sorted by count, then cut into consecutive
// runs, each taking texts while every bound of `limits` holds for it; a text that
// breaks a bound on its own runs alone. Every text is in exactly one run. Pure
// function.
BatchPlan plan_runs(const std::vector<size_t>& lengths, const ModelShape& shape, const BatchLimits& limits);

// Receives one run's output; row r of it is the text of input index text_indices[r].
using PlannedConsumer = std::function<Status(BatchOutput&& output, std::span<const size_t> text_indices)>;

// Encodes `texts` once, plans them with plan_runs and runs each run on its own,
// handing it to `consume` and releasing it before the next run starts. An empty
// list calls nothing. Fails as run_batch does or with consume's error, and with
// CANCELLED_MESSAGE once `control` (may be nullptr) is cancelled.
Status run_planned(const VeskModel& model, const std::vector<std::string>& texts, const BatchLimits& limits,
                   const PlannedConsumer& consume, RunControl* control = nullptr);

// Same over texts encoded already (unpadded, special tokens included); text_indices
// index `encoded`, whose entries are moved from.
Status run_planned_encoded(const VeskModel& model, std::vector<EncodedText>& encoded, const BatchLimits& limits,
                           const PlannedConsumer& consume, RunControl* control = nullptr);

}  // namespace vesk
