/*
 * Encodes texts, runs them through the model in batches and hands back the attention tensor of
 * each run with the encoded texts. run_batch makes a single run from all its texts; run_planned
 * encodes without padding and passes on to run_planned_encoded, which groups texts of similar
 * length through plan_runs, pads each group and gives its result to a consumer before the next run
 * starts. Both ways end in run_encoded, which checks the output before exposing its data.
 * Cancellation is checked between encoding slices and between runs, and the session receives the
 * RunControl for the run in progress.
 */
#include "scoring/batch_inference.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <utility>

#include "model/ort_api.h"

namespace vesk {

constexpr const char* ATTENTION_OUTPUT = "attention_6";
constexpr const char* INPUT_NAME = "input_ids";

// `data` points into the memory of `value`, so it stays valid only as long as this object keeps
// that handle. Moving an AttentionTensor moves only the pointer to Impl and leaves the floats
// where they are.
struct AttentionTensor::Impl {
  OrtOwned<OrtValue> value;
  std::vector<int64_t> shape;
  const float* data = nullptr;
};

AttentionTensor::AttentionTensor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AttentionTensor::AttentionTensor(AttentionTensor&&) noexcept = default;
AttentionTensor& AttentionTensor::operator=(AttentionTensor&&) noexcept = default;
AttentionTensor::~AttentionTensor() = default;
const std::vector<int64_t>& AttentionTensor::shape() const { return impl_->shape; }
const float* AttentionTensor::data() const { return impl_->data; }

namespace {

// Texts handed to one tokenizer call when a long list is encoded piece by piece, so
// that the token strings of the whole list never exist at once.
constexpr size_t ENCODE_SLICE = 1024;

std::string shape_text(const std::vector<int64_t>& shape) {
  std::string text = "[";
  for (size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + std::to_string(shape[k]);
  return text + "]";
}

// One session run over texts of equal length.
Result<BatchOutput> run_encoded(const VeskModel& model, std::vector<EncodedText> encoded, RunControl* control) {
  const OrtApi& api = model.session.api();
  const size_t texts = encoded.size();
  const size_t length = encoded.empty() ? 0 : encoded[0].ids.size();
  size_t cells = 0;
  if (__builtin_mul_overflow(texts, length, &cells)) {
    return fail("Failed to shape input_ids: " + std::to_string(texts) + " x " + std::to_string(length) + " overflows");
  }
  std::vector<int64_t> input(cells);
  for (size_t i = 0; i < texts; ++i) {
    if (encoded[i].ids.size() != length) {
      return fail("Failed to shape input_ids as [" + std::to_string(texts) + ", " + std::to_string(length) +
                  "]: text " + std::to_string(i) + " has " + std::to_string(encoded[i].ids.size()) + " ids");
    }
    std::copy(encoded[i].ids.begin(), encoded[i].ids.end(), input.begin() + static_cast<ptrdiff_t>(i * length));
  }

  // All outputs in this list are requested, and results come back in the order of the names, so
  // attention_index serves for both lists.
  const std::vector<ValueInfo>& outputs = model.session.outputs();
  std::vector<const char*> output_names;
  size_t attention_index = outputs.size();
  for (size_t k = 0; k < outputs.size(); ++k) {
    output_names.push_back(outputs[k].name.c_str());
    if (outputs[k].name == ATTENTION_OUTPUT) attention_index = k;
  }
  if (attention_index == outputs.size()) return fail("The model has no output named attention_6");

  OrtMemoryInfo* raw_memory = nullptr;
  if (auto checked = check_ort(api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &raw_memory),
                               "Failed to create input tensor: ");
      !checked) {
    return forward_error(std::move(checked));
  }
  OrtOwned<OrtMemoryInfo> memory(raw_memory);
  const int64_t shape[2] = {static_cast<int64_t>(texts), static_cast<int64_t>(length)};
  OrtValue* raw_input = nullptr;
  // The runtime does not copy this buffer: the tensor refers to `input`, which must stay alive and
  // unresized until the run is over.
  if (auto checked =
          check_ort(api.CreateTensorWithDataAsOrtValue(memory.get(), input.data(), input.size() * sizeof(int64_t),
                                                       shape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &raw_input),
                    "Failed to create input tensor: ");
      !checked) {
    return forward_error(std::move(checked));
  }
  OrtOwned<OrtValue> input_value(raw_input);

  std::vector<OrtValue*> raw_outputs(outputs.size(), nullptr);
  const char* input_names[] = {INPUT_NAME};
  const OrtValue* inputs[] = {raw_input};
  const Status run_status =
      model.session.run(input_names, inputs, 1, output_names.data(), output_names.size(), raw_outputs.data(), control);
  // The raw outputs get owners before the status is examined, so whatever a failed run left there
  // is released; unique_ptr ignores null entries.
  std::vector<OrtOwned<OrtValue>> results;
  results.reserve(raw_outputs.size());
  for (OrtValue* value : raw_outputs) results.emplace_back(value);
  if (!run_status.ok()) {
    // A terminated run comes back as a runtime error; when the control was cancelled, callers get
    // the one fixed message instead.
    if (control != nullptr && control->cancelled()) return fail(CANCELLED_MESSAGE);
    return forward_error("Failed to run inference on model: ", run_status);
  }

  auto impl = std::make_unique<AttentionTensor::Impl>();
  impl->value = std::move(results[attention_index]);
  results.clear();  // the other outputs are not used
  OrtValue* attention = impl->value.get();
  constexpr const char* read_prefix = "Failed to read attention_6: ";
  ONNXType value_type = ONNX_TYPE_UNKNOWN;
  if (auto checked = check_ort(api.GetValueType(attention, &value_type), read_prefix); !checked) {
    return forward_error(std::move(checked));
  }
  if (value_type != ONNX_TYPE_TENSOR) return fail(std::string(read_prefix) + "not a tensor");
  OrtTensorTypeAndShapeInfo* raw_info = nullptr;
  if (auto checked = check_ort(api.GetTensorTypeAndShape(attention, &raw_info), read_prefix); !checked) {
    return forward_error(std::move(checked));
  }
  OrtOwned<OrtTensorTypeAndShapeInfo> info(raw_info);
  ONNXTensorElementDataType element_type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  size_t rank = 0;
  if (auto checked = check_ort(api.GetTensorElementType(info.get(), &element_type), read_prefix); !checked) {
    return forward_error(std::move(checked));
  }
  if (element_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return fail(std::string(read_prefix) + "element type " + std::to_string(element_type) + " is not float");
  }
  if (auto checked = check_ort(api.GetDimensionsCount(info.get(), &rank), read_prefix); !checked) {
    return forward_error(std::move(checked));
  }
  impl->shape.resize(rank);
  if (auto checked = check_ort(api.GetDimensions(info.get(), impl->shape.data(), rank), read_prefix); !checked) {
    return forward_error(std::move(checked));
  }
  if (rank != 4) {
    return fail(std::string(read_prefix) + "shape " + shape_text(impl->shape) + " has " + std::to_string(rank) +
                " dimensions, expected 4");
  }
  // The first dimension must match the texts sent in, as rows are matched to texts by position.
  // Zero in the other dimensions is accepted.
  if (impl->shape[0] != static_cast<int64_t>(texts) || impl->shape[1] < 0 || impl->shape[2] < 0 || impl->shape[3] < 0) {
    return fail(std::string(read_prefix) + "shape " + shape_text(impl->shape) + " does not fit a batch of " +
                std::to_string(texts) + " texts");
  }
  // The tensor owns this memory info, so it gets no releasing handle.
  const OrtMemoryInfo* location = nullptr;
  if (auto checked = check_ort(api.GetTensorMemoryInfo(attention, &location), read_prefix); !checked) {
    return forward_error(std::move(checked));
  }
  OrtMemoryInfoDeviceType device = OrtMemoryInfoDeviceType_CPU;
  api.MemoryInfoGetDeviceType(location, &device);
  if (device != OrtMemoryInfoDeviceType_CPU) return fail(std::string(read_prefix) + "not in host memory");
  void* data = nullptr;
  if (auto checked = check_ort(api.GetTensorMutableData(attention, &data), read_prefix); !checked) {
    return forward_error(std::move(checked));
  }
  impl->data = static_cast<const float*>(data);
  return BatchOutput{std::move(encoded), AttentionTensor(std::move(impl))};
}

// Encodes in slices and looks at the control before each one. A list of 2500 texts goes through as
// 1024, 1024 and 452; only the ids and masks are kept, and each slice's encodings are dropped
// before the next.
Result<std::vector<EncodedText>> encode_unpadded(const VeskModel& model, const std::vector<std::string>& texts,
                                                 RunControl* control) {
  std::vector<EncodedText> encoded;
  encoded.reserve(texts.size());
  auto take = [&](const std::vector<std::string>& slice) -> Status {
    if (control != nullptr && control->cancelled()) return fail(CANCELLED_MESSAGE);
    // Each run is padded when it is formed; the tokens are spelled from the ids.
    auto encodings = model.tokenizer.encode_batch(slice, true, {.padding = false, .token_strings = false});
    if (!encodings.ok()) return forward_error("Failed to encode batch: ", encodings);
    for (tok::Encoding& encoding : *encodings) {
      encoded.push_back(EncodedText{std::move(encoding.ids), std::move(encoding.attention_mask)});
    }
    return {};
  };
  if (texts.size() <= ENCODE_SLICE) {
    if (auto status = take(texts); !status.ok()) return forward_error(std::move(status));
    return encoded;
  }
  for (size_t first = 0; first < texts.size(); first += ENCODE_SLICE) {
    const size_t end = std::min(texts.size(), first + ENCODE_SLICE);
    std::vector<std::string> slice(texts.begin() + static_cast<ptrdiff_t>(first),
                                   texts.begin() + static_cast<ptrdiff_t>(end));
    if (auto status = take(slice); !status.ok()) return forward_error(std::move(status));
  }
  return encoded;
}

// Hidden-size float vectors per token, and halves of length x length float matrices
// per text and head, that a run keeps at its peak (measured with
// bench/embed_memory_bench "shape N L"): two matrices for the whole graph, one and a
// half when attention_6 is only its first-position row (the peak fell by 9 to 17 %
// at 40 x 256, 64 x 128 and 10 x 512 tokens, and not at 256 x 32).
constexpr uint64_t TOKEN_VECTORS = 16;
constexpr uint64_t ATTENTION_HALF_MATRICES = 4;
constexpr uint64_t FIRST_ROW_ATTENTION_HALF_MATRICES = 3;

// Saturates at UINT64_MAX instead of wrapping, so an oversized estimate compares as too large, not
// as small. It stops at the first overflow, even if a later factor is 0.
uint64_t multiply(std::initializer_list<uint64_t> factors) {
  uint64_t product = 1;
  for (uint64_t factor : factors) {
    if (__builtin_mul_overflow(product, factor, &product)) return UINT64_MAX;
  }
  return product;
}

uint64_t add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

// Relies on the tokenizer's own padding to bring the texts to one length; run_encoded fails if
// they differ. No limits are applied and no RunControl is passed, so callers cannot cancel this
// run.
Result<BatchOutput> run_batch(const VeskModel& model, const std::vector<std::string>& texts) {
  if (texts.empty()) return fail("Failed to encode batch: no texts");
  auto encodings = model.tokenizer.encode_batch(texts, true);
  if (!encodings.ok()) return forward_error("Failed to encode batch: ", encodings);
  std::vector<EncodedText> encoded;
  encoded.reserve(encodings->size());
  for (tok::Encoding& encoding : *encodings) {
    encoded.push_back(EncodedText{std::move(encoding.ids), std::move(encoding.attention_mask)});
  }
  return run_encoded(model, std::move(encoded), nullptr);
}

// Reads the head count from dimension 1 of the attention output and the hidden size from the
// largest last dimension among three-dimensional float outputs. Dimensions that are not positive,
// as for sizes the model leaves open, are passed over, and the fallbacks replace what is still 0.
ModelShape model_shape(const VeskModel& model) {
  ModelShape shape;
  for (const ValueInfo& output : model.session.outputs()) {
    if (output.name == ATTENTION_OUTPUT && output.dims.size() == 4 && output.dims[1] > 0) {
      shape.heads = uint64_t(output.dims[1]);
    }
    if (output.name == ATTENTION_OUTPUT && output.dims.size() == 4 && output.dims[2] == 1) shape.first_row = true;
  }
  for (const ValueInfo& output : model.session.declared_outputs()) {
    if (output.element_type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT && output.dims.size() == 3 && output.dims[2] > 0) {
      shape.hidden = std::max(shape.hidden, uint64_t(output.dims[2]));
    }
  }
  if (shape.heads == 0) shape.heads = FALLBACK_HEADS;
  if (shape.hidden == 0) shape.hidden = FALLBACK_HIDDEN;
  return shape;
}

// Adds the cost of token vectors, linear in length, to that of attention matrices, quadratic in
// it. With 2 texts of 10 tokens, 384 hidden and 12 heads, a token costs 8 + 384 * 4 * 16 = 24584
// bytes, the tokens 491680, the full matrices 38400 / 2 = 19200, and the sum is 510880.
uint64_t estimate_run_bytes(const ModelShape& shape, uint64_t texts, uint64_t length) {
  const uint64_t per_token = add(sizeof(int64_t), multiply({shape.hidden, sizeof(float), TOKEN_VECTORS}));
  const uint64_t tokens = multiply({texts, length, per_token});
  const uint64_t halves = shape.first_row ? FIRST_ROW_ATTENTION_HALF_MATRICES : ATTENTION_HALF_MATRICES;
  uint64_t matrices = multiply({texts, shape.heads, length, length, sizeof(float), halves});
  // A saturated product is left alone: halving it would turn "too large to count" into an ordinary
  // number.
  if (matrices != UINT64_MAX) matrices /= 2;
  return add(tokens, matrices);
}

// Sorts by length and fills runs greedily, closing one when the next text would break a limit.
// Lengths {5, 3, 9, 3} with max_texts 2 and the other limits loose give the order 1, 3, 0, 2 and
// two runs: first 0, count 2, length 3, then first 2, count 2, length 9.
BatchPlan plan_runs(const std::vector<size_t>& lengths, const ModelShape& shape, const BatchLimits& limits) {
  BatchPlan plan;
  plan.order.resize(lengths.size());
  std::iota(plan.order.begin(), plan.order.end(), size_t{0});
  std::stable_sort(plan.order.begin(), plan.order.end(), [&](size_t a, size_t b) { return lengths[a] < lengths[b]; });
  PlannedRun run;
  for (size_t k = 0; k < plan.order.size(); ++k) {
    const size_t length = lengths[plan.order[k]];  // the longest so far: the order is ascending
    const uint64_t texts = run.count + 1;
    const bool fits = texts <= limits.max_texts && multiply({texts, length}) <= limits.max_tokens &&
                      estimate_run_bytes(shape, texts, length) <= limits.max_run_bytes;
    // A text that breaks a limit by itself still gets a run of its own; the count test keeps an
    // empty run from being recorded.
    if (run.count > 0 && !fits) {
      plan.runs.push_back(run);
      run = PlannedRun{k, 0, 0};
    }
    ++run.count;
    run.length = length;
  }
  if (run.count > 0) plan.runs.push_back(run);
  return plan;
}

namespace {

// The id the tokenizer pads with (0 when it does not pad).
uint32_t padding_id(const VeskModel& model) {
  return model.tokenizer.padding() ? model.tokenizer.padding()->pad_id : 0;
}

// The token count of each encoded text, in order.
std::vector<size_t> token_counts(const std::vector<EncodedText>& encoded) {
  std::vector<size_t> lengths;
  lengths.reserve(encoded.size());
  for (const EncodedText& text : encoded) lengths.push_back(text.ids.size());
  return lengths;
}

}  // namespace

Status run_planned(const VeskModel& model, const std::vector<std::string>& texts, const BatchLimits& limits,
                   const PlannedConsumer& consume, RunControl* control) {
  if (texts.empty()) return {};
  auto encoded = encode_unpadded(model, texts, control);
  if (!encoded.ok()) return forward_error(std::move(encoded));
  return run_planned_encoded(model, *encoded, limits, consume, control);
}

// Uses up `encoded`: its texts are moved into the runs and should not be read afterwards, even
// after a failure. Row i of an output belongs to the text at index rows[i] of the caller's list,
// so the consumer needs `rows` to restore the original order.
Status run_planned_encoded(const VeskModel& model, std::vector<EncodedText>& encoded, const BatchLimits& limits,
                           const PlannedConsumer& consume, RunControl* control) {
  const uint32_t pad_id = padding_id(model);
  const std::vector<size_t> lengths = token_counts(encoded);
  const BatchPlan plan = plan_runs(lengths, model_shape(model), limits);
  for (const PlannedRun& run : plan.runs) {
    if (control != nullptr && control->cancelled()) return fail(CANCELLED_MESSAGE);
    const std::span<const size_t> rows(plan.order.data() + run.first, run.count);
    std::vector<EncodedText> group;
    group.reserve(run.count);
    for (size_t index : rows) {
      EncodedText text = std::move(encoded[index]);
      // The run's length is that of its longest text, so this never shortens one. A text of 3 ids
      // in a run of length 9 gains six padding ids and six zeros in its mask. The mask goes to the
      // consumer; the model receives only the ids.
      text.ids.resize(run.length, pad_id);
      text.attention_mask.resize(run.length, 0);
      group.push_back(std::move(text));
    }
    auto output = run_encoded(model, std::move(group), control);
    if (!output.ok()) return forward_error(std::move(output));
    // A failing consumer ends the loop with its own status, and the remaining runs are not
    // started. `rows` refers into the local plan, so it must not be kept after this function
    // returns.
    if (auto status = consume(std::move(*output), rows); !status.ok()) return status;
  }
  return {};
}

}  // namespace vesk
