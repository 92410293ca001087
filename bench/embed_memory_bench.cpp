// Peak resident memory of one embed_documents call over a large corpus, against the
// planner's estimate of the largest run.
//
// Usage: vesk_embed_memory_bench CORPUS [COUNT] [REPO_DIR]
//   CORPUS: "long" (COUNT, default 10000, Cranfield documents joined by one to four,
//   up to the model's 512 tokens), "cranfield" (the documents repeated, default
//   10000), "short" (one- or two-word texts, default 200000), or "shape N L": one run
//   of N texts of exactly L tokens, for comparing the estimate with what a run takes.
//   REPO_DIR defaults to .models/wordscore_encoder of the source tree. PLAN=input-order
//   in the environment runs the input-order plan instead. Never run "short" with the
//   input-order plan: it needs tens of GiB.
// Run one corpus per process: the peak is the process's. The target is a peak of at
// most 1 GiB for "long" and "short".
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "corpora.h"
#include "input_order_plan.h"
#include "offline_model.h"
#include "process_memory.h"
#include "scoring/batch_inference.h"
#include "scoring/document_embedding.h"

namespace {

using vesk::bench::reset_peak;
using vesk::bench::status_mib;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s long|cranfield|short [COUNT] [REPO_DIR] | shape N L [REPO_DIR]\n", argv[0]);
    return 2;
  }
  const std::string corpus = argv[1];
  const bool shape_mode = corpus == "shape";
  const int repo_arg = shape_mode ? 4 : 3;
  const std::string repo = argc > repo_arg ? argv[repo_arg] : vesk::support::real_repository();
  auto model = vesk::support::build_offline_model(repo);
  if (!model.ok()) {
    std::fprintf(stderr, "build_model: %s\n", model.error().message.c_str());
    return 1;
  }
  const double loaded = status_mib("VmRSS:");

  std::vector<std::string> texts;
  vesk::BatchLimits limits = vesk::DEFAULT_BATCH_LIMITS;
  if (shape_mode) {
    if (argc < 4) return 2;
    const size_t n = std::strtoul(argv[2], nullptr, 10);
    const size_t l = std::strtoul(argv[3], nullptr, 10);
    std::string text;
    for (size_t k = 2; k < l; ++k) text += "wing ";  // one token each, plus the two special tokens
    texts.assign(n, text);
    limits = {UINT64_MAX, SIZE_MAX, SIZE_MAX};
  } else {
    const size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : corpus == "short" ? 200000 : 10000;
    texts = corpus == "long"        ? vesk::bench::joined_documents(count)
            : corpus == "cranfield" ? vesk::bench::repeated_documents(count)
            : corpus == "short"     ? vesk::bench::short_texts(count)
                                    : std::vector<std::string>{};
  }
  if (texts.empty()) {
    std::fprintf(stderr, "no texts for corpus %s (Cranfield in %s?)\n", corpus.c_str(),
                 vesk::support::cranfield_dir().c_str());
    return 1;
  }

  // The plan's largest estimate.
  std::vector<size_t> lengths;
  lengths.reserve(texts.size());
  for (size_t first = 0; first < texts.size(); first += 4096) {
    std::vector<std::string> slice(texts.begin() + first, texts.begin() + std::min(texts.size(), first + 4096));
    auto encodings = model->tokenizer.encode_batch(slice, true);
    if (!encodings.ok()) return 1;
    for (const auto& encoding : *encodings) {
      size_t length = encoding.attention_mask.size();
      while (length > 0 && encoding.attention_mask[length - 1] == 0) --length;
      lengths.push_back(length);
    }
  }
  const vesk::ModelShape shape = vesk::model_shape(*model);
  const vesk::BatchPlan plan = vesk::plan_runs(lengths, shape, limits);
  uint64_t largest = 0;
  size_t longest = 0;
  for (const auto& run : plan.runs) {
    largest = std::max(largest, vesk::estimate_run_bytes(shape, run.count, run.length));
    longest = std::max(longest, run.length);
  }
  size_t tokens = 0;
  for (size_t length : lengths) tokens += length;
  lengths = {};

  const double before = status_mib("VmRSS:");
  reset_peak();
  const auto start = std::chrono::steady_clock::now();
  const bool input_order = std::getenv("PLAN") != nullptr && std::string(std::getenv("PLAN")) == "input-order";
  if (input_order && corpus == "short" && texts.size() > 20000) {
    std::fprintf(stderr, "refusing the input-order plan for %zu short texts: it needs tens of GiB\n", texts.size());
    return 2;
  }
  auto embedded = input_order ? vesk::bench::embed_documents_within(*model, texts, vesk::bench::MAX_ATTENTION_BYTES)
                              : vesk::embed_documents_planned(*model, texts, limits);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double peak = status_mib("VmHWM:");
  if (!embedded.ok()) {
    std::fprintf(stderr, "embed_documents: %s\n", embedded.error().message.c_str());
    return 1;
  }
  size_t entries = 0;
  for (const auto& e : *embedded) entries += e.indices.size();

  std::printf("corpus %s: %zu texts, %zu tokens (longest %zu), %zu runs, %zu entries\n", corpus.c_str(), texts.size(),
              tokens, longest, plan.runs.size(), entries);
  std::printf("RSS with the model loaded: %.1f MiB; before the call: %.1f MiB\n", loaded, before);
  std::printf("peak RSS during the call: %.1f MiB (%.1f MiB above the start of the call)\n", peak, peak - before);
  std::printf("largest run estimate: %.1f MiB (measured rise / estimate: %.2f)\n", largest / 1048576.0,
              (peak - before) / (largest / 1048576.0));
  if (input_order) std::printf("input-order plan (the estimate above is not its bound)\n");
  std::printf("time: %.2f s (%.3f ms per text)\n", seconds, seconds * 1e3 / texts.size());
  return 0;
}
