// Times embed_documents on 32 Cranfield documents against the bare ONNX Runtime Run
// of the same input_ids on the same session, and prints the ratio. The whole call
// should cost at most 1.03 times the bare run: tokenizing, weighting and building
// the vectors must be negligible next to the model. The compared call runs the list
// as one batch whatever its attention size, so that both run the same input; the
// default call, which splits a list whose attention exceeds MAX_ATTENTION_BYTES, is
// timed as well.
//
// Usage: vesk_embed_bench [REPO_DIR] [ROUNDS]
//   REPO_DIR defaults to .models/wordscore_encoder of the source tree; it is laid
//   into a temporary cache and built offline.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cranfield.h"
#include "input_order_plan.h"
#include "model/build_model.h"
#include "model/ort_api.h"
#include "offline_model.h"
#include "scoring/batch_inference.h"
#include "scoring/document_embedding.h"
#include "scoring/document_weighting.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string repo = argc > 1 ? argv[1] : vesk::support::real_repository();
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 30;
  auto model = vesk::support::build_offline_model(repo);
  if (!model.ok()) {
    std::fprintf(stderr, "build_model: %s\n", model.error().message.c_str());
    return 1;
  }

  const std::vector<std::string> texts = vesk::support::cranfield_documents(32);
  auto batch = vesk::run_batch(*model, texts);
  if (!batch.ok()) {
    std::fprintf(stderr, "run_batch: %s\n", batch.error().message.c_str());
    return 1;
  }
  const size_t length = batch->encoded[0].ids.size();
  std::vector<int64_t> input_ids;
  for (const auto& text : batch->encoded) input_ids.insert(input_ids.end(), text.ids.begin(), text.ids.end());
  const auto shape = batch->attention.shape();

  // The work around the model on its own: the batch encode, and the weighting of
  // every text from an attention tensor already computed.
  auto seconds = [](Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); };
  std::vector<double> encode_times, weigh_times;
  const vesk::DocumentRules rules = vesk::document_rules(*model);
  const vesk::AttentionView view{batch->attention.data(), size_t(shape[0]), size_t(shape[1]), size_t(shape[2]),
                                 size_t(shape[3])};
  for (int k = 0; k < rounds; ++k) {
    auto start = Clock::now();
    if (!model->tokenizer.encode_batch(texts, true).ok()) return 1;
    encode_times.push_back(seconds(start));
    start = Clock::now();
    size_t entries = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
      entries +=
          vesk::weigh_document(view, i, batch->encoded[i].ids, batch->encoded[i].attention_mask, rules).indices.size();
    }
    weigh_times.push_back(seconds(start));
    if (entries == 0) return 1;
  }
  batch = vesk::fail("released");

  const OrtApi& api = model->session.api();
  OrtMemoryInfo* memory = nullptr;
  vesk::take_status_message(api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));
  const int64_t input_shape[2] = {static_cast<int64_t>(texts.size()), static_cast<int64_t>(length)};
  OrtValue* input = nullptr;
  vesk::take_status_message(api.CreateTensorWithDataAsOrtValue(memory, input_ids.data(),
                                                               input_ids.size() * sizeof(int64_t), input_shape, 2,
                                                               ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &input));
  std::vector<const char*> output_names;
  for (const auto& output : model->session.outputs()) output_names.push_back(output.name.c_str());
  const char* input_names[] = {"input_ids"};
  auto bare_run = [&] {
    std::vector<OrtValue*> outputs(output_names.size(), nullptr);
    std::string error = vesk::take_status_message(api.Run(model->session.handle(), nullptr, input_names, &input, 1,
                                                          output_names.data(), outputs.size(), outputs.data()));
    for (OrtValue* value : outputs) api.ReleaseValue(value);
    if (!error.empty()) {
      std::fprintf(stderr, "Run: %s\n", error.c_str());
      std::exit(1);
    }
  };

  for (int k = 0; k < 3; ++k) {  // warm up both paths
    bare_run();
    if (!vesk::bench::embed_documents_within(*model, texts, UINT64_MAX).ok()) return 1;
  }
  std::vector<double> bare, whole;
  for (int k = 0; k < rounds; ++k) {
    // Alternate which of the two goes first, so neither always runs on a warmer machine.
    for (int turn = 0; turn < 2; ++turn) {
      auto start = Clock::now();
      if ((turn == 0) == (k % 2 == 0)) {
        bare_run();
        bare.push_back(seconds(start));
      } else {
        auto embedded = vesk::bench::embed_documents_within(*model, texts, UINT64_MAX);
        whole.push_back(seconds(start));
        if (!embedded.ok()) return 1;
      }
    }
  }
  std::vector<double> bounded;
  size_t runs = 0;
  for (int k = 0; k < rounds; ++k) {
    auto start = Clock::now();
    if (!vesk::embed_documents(*model, texts).ok()) return 1;
    bounded.push_back(seconds(start));
  }
  {
    std::vector<size_t> lengths;
    for (const auto& text : texts) lengths.push_back(model->tokenizer.encode(text, true)->ids.size());
    runs = vesk::bench::plan_groups(lengths, uint64_t(shape[1]), vesk::bench::MAX_ATTENTION_BYTES).size();
  }
  api.ReleaseValue(input);
  api.ReleaseMemoryInfo(memory);

  const double bare_ms = median(bare) * 1e3;
  const double whole_ms = median(whole) * 1e3;
  const double bare_min = *std::min_element(bare.begin(), bare.end()) * 1e3;
  const double whole_min = *std::min_element(whole.begin(), whole.end()) * 1e3;
  std::printf("documents: %zu, attention_6 shape [%lld, %lld, %lld, %lld], rounds: %d\n", texts.size(),
              (long long)shape[0], (long long)shape[1], (long long)shape[2], (long long)shape[3], rounds);
  std::printf("bare Run:        median %8.2f ms, min %8.2f ms\n", bare_ms, bare_min);
  std::printf("embed_documents: median %8.2f ms, min %8.2f ms\n", whole_ms, whole_min);
  std::printf("ratio: median %.4f, min %.4f (target <= 1.03)\n", whole_ms / bare_ms, whole_min / bare_min);
  std::printf("embed_documents with the default bound (%zu run%s): median %8.2f ms\n", runs, runs == 1 ? "" : "s",
              median(bounded) * 1e3);
  const double encode_ms = median(encode_times) * 1e3;
  const double weigh_ms = median(weigh_times) * 1e3;
  std::printf("of which, measured alone: batch encode %.3f ms, weighting %.3f ms (%.2f%% of the bare run)\n", encode_ms,
              weigh_ms, 100.0 * (encode_ms + weigh_ms) / bare_ms);
  return 0;
}
