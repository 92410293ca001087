// run_batch: one tokenizer batch and one session run for a list of texts.
//
// Thread-safety: reads the model only; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/run_control.h"
#include "vesk/result.h"
#include "model/vesk_model.h"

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

// The most attention_6 bytes one run may produce before a list is split.
inline constexpr uint64_t MAX_ATTENTION_BYTES = uint64_t{256} << 20;

// Sizes of the consecutive groups that texts of the given token counts form when a
// group's attention (texts x heads x longest^2 floats) may take at most
// `max_attention_bytes`: each group takes texts while the bound holds, and a text too
// large on its own makes a group by itself. One group when everything fits; none for
// no texts. Pure function.
std::vector<size_t> plan_groups(const std::vector<size_t>& lengths, uint64_t heads, uint64_t max_attention_bytes);

// Receives one group's output and the input index of its first text.
using BatchConsumer = std::function<Status(BatchOutput&& output, size_t first_text)>;

// Encodes `texts` once, then runs them in the groups plan_groups gives (heads from
// attention_6's declared shape; when that is symbolic, the first group is planned
// with one head and the rest with the count the first run reports), each padded to
// its own longest text and run once, handing the groups to `consume` in input
// order. A list within the bound is one run, exactly as run_batch makes it. An empty
// list calls nothing. Fails as run_batch does or with consume's error; groups
// already consumed stay consumed. With a `control` that gets cancelled, fails with
// CANCELLED_MESSAGE at the next slice of encoding or run, or by the terminated run.
Status run_batches(const VeskModel& model, const std::vector<std::string>& texts, uint64_t max_attention_bytes,
                   const BatchConsumer& consume, RunControl* control = nullptr);

}  // namespace vesk
