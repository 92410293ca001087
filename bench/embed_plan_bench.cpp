// Times one embed_documents call over a corpus of mixed-length documents against
// the input-order plan (consecutive groups bounded by their attention output) and
// against bare ONNX Runtime runs of the same ids: over length-sorted batches of 32,
// and over the batches the call itself plans. Rounds alternate the order of the
// timings; every ratio comes from this one process. (The session's own options are
// compared by vesk_session_settings_bench.)
//
// Targets: the call faster than the input-order plan, at most 1.10 times the bare
// sorted batches of 32, and at most 3 % of it spent outside the runtime's runs
// (tokenizing, weighting, building the vectors).
//
// Usage: vesk_embed_plan_bench [COUNT] [ROUNDS] [THREADS] [MAX_TOKENS MAX_TEXTS]
//   COUNT documents (default 1500) of evenly spread lengths cut from Cranfield's
//   running text (bench/corpora.h); THREADS intra-op threads (0, the default: the
//   processors available); MAX_TOKENS and MAX_TEXTS the plan's caps.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "bare_runs.h"
#include "base/processor_count.h"
#include "corpora.h"
#include "input_order_plan.h"
#include "model/ort_api.h"
#include "offline_model.h"
#include "scoring/batch_inference.h"
#include "scoring/document_embedding.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Input tensors of fixed batches, run bare on the session with every output requested.

}  // namespace

int main(int argc, char** argv) {
  auto arg = [&](int k, long fallback) { return argc > k ? std::strtol(argv[k], nullptr, 10) : fallback; };
  const size_t count = size_t(arg(1, 1500));
  const int rounds = int(arg(2, 3));
  int threads = int(arg(3, 0));
  vesk::BatchLimits limits = vesk::DEFAULT_BATCH_LIMITS;
  limits.max_tokens = size_t(arg(4, long(limits.max_tokens)));
  limits.max_texts = size_t(arg(5, long(limits.max_texts)));

  const std::string repo = vesk::support::real_repository();
  auto model = vesk::support::build_offline_model(repo);
  if (!model.ok()) {
    std::fprintf(stderr, "build_model: %s\n", model.error().message.c_str());
    return 1;
  }
  if (threads <= 0) threads = vesk::base::available_processors().ok() ? *vesk::base::available_processors() : 1;
  auto session = vesk::InferenceSession::create(repo + "/model.onnx", threads);
  if (!session.ok()) {
    std::fprintf(stderr, "session: %s\n", session.error().message.c_str());
    return 1;
  }
  model->session = std::move(*session);
  const std::vector<std::string> texts = vesk::bench::mixed_documents(count);
  if (texts.empty()) {
    std::fprintf(stderr, "no Cranfield documents in %s\n", vesk::support::cranfield_dir().c_str());
    return 1;
  }
  std::vector<std::vector<int64_t>> ids;
  std::vector<size_t> lengths;
  size_t tokens = 0;
  for (const std::string& text : texts) {
    auto encoding = model->tokenizer.encode(text, true);
    if (!encoding.ok()) return 1;
    ids.emplace_back(encoding->ids.begin(), encoding->ids.end());
    lengths.push_back(ids.back().size());
    tokens += lengths.back();
  }
  const int64_t pad_id = model->tokenizer.padding() ? model->tokenizer.padding()->pad_id : 0;

  std::vector<size_t> sorted(texts.size());
  std::iota(sorted.begin(), sorted.end(), size_t{0});
  std::stable_sort(sorted.begin(), sorted.end(), [&](size_t a, size_t b) { return lengths[a] < lengths[b]; });
  std::vector<std::vector<size_t>> sorted_32;
  for (size_t k = 0; k < sorted.size(); k += 32) {
    sorted_32.emplace_back(sorted.begin() + k, sorted.begin() + std::min(sorted.size(), k + 32));
  }
  const vesk::BatchPlan plan = vesk::plan_runs(lengths, vesk::model_shape(*model), limits);
  std::vector<std::vector<size_t>> planned;
  for (const auto& run : plan.runs) {
    planned.emplace_back(plan.order.begin() + run.first, plan.order.begin() + run.first + run.count);
  }
  bench::BareRuns bare_sorted(*model, ids, sorted_32, pad_id);
  bench::BareRuns bare_planned(*model, ids, planned, pad_id);
  const size_t input_order_groups =
      vesk::bench::plan_groups(lengths, vesk::model_shape(*model).heads, vesk::bench::MAX_ATTENTION_BYTES).size();

  std::vector<double> ours, input_order, sorted_bare, planned_bare;
  auto time_ours = [&] {
    const auto start = Clock::now();
    auto embedded = vesk::embed_documents_planned(*model, texts, limits);
    ours.push_back(seconds_since(start));
    return embedded.ok();
  };
  auto time_input_order = [&] {
    const auto start = Clock::now();
    auto embedded = vesk::bench::embed_documents_within(*model, texts, vesk::bench::MAX_ATTENTION_BYTES);
    input_order.push_back(seconds_since(start));
    return embedded.ok();
  };
  auto time_sorted = [&] {
    const auto start = Clock::now();
    const bool ok = bare_sorted.run();
    sorted_bare.push_back(seconds_since(start));
    return ok;
  };
  auto time_planned = [&] {
    const auto start = Clock::now();
    const bool ok = bare_planned.run();
    planned_bare.push_back(seconds_since(start));
    return ok;
  };
  if (!bare_sorted.run() || !vesk::embed_documents_planned(*model, texts, limits).ok() ||
      !vesk::bench::embed_documents_within(*model, texts, vesk::bench::MAX_ATTENTION_BYTES).ok()) {
    return 1;  // warm up
  }
  for (int r = 0; r < rounds; ++r) {
    const bool ok = r % 2 == 0 ? time_ours() && time_sorted() && time_planned() && time_input_order()
                               : time_input_order() && time_planned() && time_sorted() && time_ours();
    if (!ok) return 1;
  }

  const double t_ours = median(ours), t_input = median(input_order), t_sorted = median(sorted_bare),
               t_planned = median(planned_bare);
  std::printf("corpus: %zu documents, %zu tokens (%.0f per document), threads %d\n", texts.size(), tokens,
              double(tokens) / texts.size(), threads);
  std::printf("plan: %zu runs (max %zu tokens, %zu texts); input-order plan: %zu runs; sorted by 32: %zu runs\n",
              plan.runs.size(), limits.max_tokens, limits.max_texts, input_order_groups, bare_sorted.batches());
  std::printf("medians of %d rounds, ms per document:\n", rounds);
  std::printf("  embed_documents              %8.3f\n", t_ours * 1e3 / texts.size());
  std::printf("  input-order plan             %8.3f\n", t_input * 1e3 / texts.size());
  std::printf("  bare runs, sorted by 32      %8.3f\n", t_sorted * 1e3 / texts.size());
  std::printf("  bare runs of the call's plan %8.3f\n", t_planned * 1e3 / texts.size());
  std::printf("input-order plan / embed_documents: %.2f (target > 1)\n", t_input / t_ours);
  std::printf("embed_documents / bare sorted by 32: %.3f (target <= 1.10)\n", t_ours / t_sorted);
  std::printf("outside the runtime's runs: %.2f%% of the call (target <= 3%%)\n",
              100.0 * (t_ours - t_planned) / t_ours);
  return 0;
}
