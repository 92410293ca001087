// run_batch: one tokenizer batch and one session run for a list of texts.
//
// Thread-safety: reads the model only; callable from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vesk/result.h"
#include "vesk/vesk_model.h"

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
// or a shape/output error; the model is unchanged.
Result<BatchOutput> run_batch(const VeskModel& model, const std::vector<std::string>& texts);

}  // namespace vesk
