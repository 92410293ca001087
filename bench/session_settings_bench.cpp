// The session settings and the runs' budgets, each measured against what the library
// uses, side by side in one process, each round timing every variant in turn (the order
// rotating); each ratio is the median over rounds of that round's pair.
//
//   session  bare runs of the library's plan on the derived graph with its fused blocks,
//            one session per variant made here with the runtime's options: the library's
//            (graph optimization ALL, one intra-op thread per processor, CPU arena on,
//            memory pattern off, spinning on, no arena shrinkage), then one option changed
//            each time: optimization level DISABLED / BASIC / EXTENDED, fewer threads, no
//            spinning, no arena, the memory pattern, shrinking the arena after each run,
//            denormals flushed to zero, the thread pool's dynamic blocks (base 4); the
//            derived graph without fused blocks ("unfused"); and the plan's runs dealt in
//            turn to 2 or 4 sessions of a half or a quarter of the threads, running side
//            by side ("2 runs at once 2 threads each")
//   budgets  embed_documents_planned on a model of its own per variant: the default
//            BatchLimits, then one bound (estimate bytes, tokens, texts) or two divided or
//            multiplied
//
// Per variant: median wall seconds, documents/s, median CPU seconds of the process
// (spinning threads show here), and from its first, cold call: the rise of the peak
// resident size above the call's start and the resident size it keeps afterwards (its
// arena). Each variant has a session of its own, so its first call starts from nothing.
//
// Every variant keeps its session (weights and arena, about 0.25 GiB with the library's
// budget) to the end: time subsets with ONLY where memory is short.
//
// "library again" is the library's variant on a second session: how far two runs of the
// same thing differ here, the noise the other ratios are to be read against.
//
// Usage: vesk_session_settings_bench session|budgets cranfield|mixed|long [COUNT] [ROUNDS] [ONLY] [REPO]
//   cranfield: the 1,400 documents; mixed: COUNT documents of evenly spread lengths
//   (default 600, bench/corpora.h); long: COUNT Cranfield documents joined by one to four,
//   most at the model's 512 tokens. ROUNDS default 3. ONLY: the variants to time, names
//   separated by commas ("" or "all": every one; the library's always). Threads: the
//   processors available (pin them with taskset). REPO defaults to the source tree's
//   .models/wordscore_encoder.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bare_runs.h"
#include "base/processor_count.h"
#include "base/whole_file.h"
#include "corpora.h"
#include "model/graph_pruning.h"
#include "model/ort_api.h"
#include "offline_model.h"
#include "process_memory.h"
#include "scoring/batch_inference.h"
#include "scoring/document_embedding.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

using vesk::bench::reset_peak;
using vesk::bench::status_mib;

struct Options {
  const char* name;
  GraphOptimizationLevel level = ORT_ENABLE_ALL;
  int threads = 0;  // 0: the processors available
  bool arena = true;
  bool pattern = false;
  bool spinning = true;
  bool shrink = false;
  const char* entry = nullptr;  // a session configuration entry set to "1" (or `value`)
  const char* value = "1";
  bool fused = true;  // the library's graph; false: the derived graph without fused blocks
  int at_once = 1;    // sessions of threads / at_once threads each, running alternate runs side by side
};

// A session of the derived graph with `options`; nullptr (and a message) on failure.
OrtSession* make_session(const OrtApi& api, OrtEnv* env, const std::string& model, const Options& options,
                         int threads) {
  OrtSessionOptions* raw = nullptr;
  if (!vesk::check_ort(api.CreateSessionOptions(&raw))) return nullptr;
  std::unique_ptr<OrtSessionOptions, void (*)(OrtSessionOptions*)> session_options(
      raw, [](OrtSessionOptions* o) { vesk::loaded_ort_api().ReleaseSessionOptions(o); });
  bool ok = vesk::check_ort(api.SetSessionGraphOptimizationLevel(raw, options.level)).ok() &&
            vesk::check_ort(api.SetIntraOpNumThreads(raw, options.threads > 0 ? options.threads : threads)).ok();
  if (ok && !options.arena) ok = vesk::check_ort(api.DisableCpuMemArena(raw)).ok();
  if (ok) ok = vesk::check_ort(options.pattern ? api.EnableMemPattern(raw) : api.DisableMemPattern(raw)).ok();
  if (ok && options.entry != nullptr)
    ok = vesk::check_ort(api.AddSessionConfigEntry(raw, options.entry, options.value)).ok();
  if (ok && !options.spinning) {
    ok = vesk::check_ort(api.AddSessionConfigEntry(raw, "session.intra_op.allow_spinning", "0")).ok();
  }
  OrtSession* session = nullptr;
  if (ok) {
    const std::string error =
        vesk::take_status_message(api.CreateSessionFromArray(env, model.data(), model.size(), raw, &session));
    if (!error.empty()) std::fprintf(stderr, "%s: %s\n", options.name, error.c_str());
  }
  return session;
}

struct Variant {
  std::string name;
  std::function<bool()> run;
  std::string detail;
  std::vector<double> seconds, cpu;
  double peak_rise = 0, kept = 0;
};

bool time_once(Variant& v, bool cold) {
  const double rss = status_mib("VmRSS:");
  if (cold) reset_peak();
  const double cpu = cpu_seconds();
  const auto start = Clock::now();
  if (!v.run()) return false;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  if (cold) {
    v.peak_rise = status_mib("VmHWM:") - rss;
    v.kept = status_mib("VmRSS:") - rss;
  } else {
    v.seconds.push_back(wall);
    v.cpu.push_back(cpu_seconds() - cpu);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s session|budgets cranfield|mixed|long [COUNT] [ROUNDS] [ONLY] [REPO]\n", argv[0]);
    return 2;
  }
  const std::string group = argv[1];
  const std::string corpus = argv[2];
  const size_t count = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 600;
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  const std::string only = argc > 5 && std::string(argv[5]) != "all" ? "," + std::string(argv[5]) + "," : "";
  const std::string repo = argc > 6 ? argv[6] : vesk::support::real_repository();
  auto wanted = [&](const std::string& name) {
    return only.empty() || name == "library" || only.find("," + name + ",") != std::string::npos;
  };
  if (group != "session" && group != "budgets") return 2;

  const std::vector<std::string> texts = corpus == "cranfield" ? vesk::support::cranfield_documents()
                                         : corpus == "mixed"   ? vesk::bench::mixed_documents(count)
                                         : corpus == "long"    ? vesk::bench::joined_documents(count)
                                                               : std::vector<std::string>{};
  if (texts.empty()) {
    std::fprintf(stderr, "no texts for corpus %s (Cranfield in %s?)\n", corpus.c_str(),
                 vesk::support::cranfield_dir().c_str());
    return 1;
  }
  auto model = vesk::support::build_offline_model(repo);
  if (!model.ok()) {
    std::fprintf(stderr, "build_model: %s\n", model.error().message.c_str());
    return 1;
  }
  const int threads = vesk::base::available_processors().ok() ? *vesk::base::available_processors() : 1;
  auto encodings = model->tokenizer.encode_batch(texts, true);
  if (!encodings.ok()) return 1;
  std::vector<std::vector<int64_t>> ids;
  std::vector<size_t> lengths;
  size_t tokens = 0;
  for (const auto& encoding : *encodings) {
    size_t length = encoding.attention_mask.size();
    while (length > 0 && encoding.attention_mask[length - 1] == 0) --length;
    ids.emplace_back(encoding.ids.begin(), encoding.ids.begin() + ptrdiff_t(length));
    lengths.push_back(length);
    tokens += length;
  }
  const int64_t pad_id = model->tokenizer.padding() ? model->tokenizer.padding()->pad_id : 0;
  const vesk::ModelShape shape = vesk::model_shape(*model);

  std::vector<Variant> variants;
  // Kept alive for the variants' runs.
  std::vector<std::unique_ptr<bench::BareRuns>> bare;
  std::vector<OrtSession*> sessions;
  std::vector<OrtRunOptions*> run_options;
  std::vector<std::unique_ptr<vesk::VeskModel>> models;
  const OrtApi& api = vesk::loaded_ort_api();
  OrtEnv* env = nullptr;

  if (group == "session") {
    auto bytes = vesk::base::read_whole_file(repo + "/model.onnx", uint64_t{1} << 30);
    if (!bytes.ok()) return 1;
    auto derived = vesk::derive_first_row_graph(*bytes, true);
    auto unfused = vesk::derive_first_row_graph(*bytes, false);
    if (!derived.ok() || !unfused.ok()) {
      std::fprintf(stderr, "graph not recognised: %s\n", (derived.ok() ? unfused : derived).error().message.c_str());
      return 1;
    }
    if (!vesk::check_ort(api.CreateEnv(ORT_LOGGING_LEVEL_ERROR, "bench", &env))) return 1;  // the process's one
    const vesk::BatchPlan plan = vesk::plan_runs(lengths, shape, vesk::DEFAULT_BATCH_LIMITS);
    std::vector<std::vector<size_t>> planned;
    for (const auto& run : plan.runs) {
      planned.emplace_back(plan.order.begin() + ptrdiff_t(run.first),
                           plan.order.begin() + ptrdiff_t(run.first + run.count));
    }
    std::vector<Options> all = {{"library"},
                                {"library again"},
                                {"opt DISABLED", ORT_DISABLE_ALL},
                                {"opt BASIC", ORT_ENABLE_BASIC},
                                {"opt EXTENDED", ORT_ENABLE_EXTENDED}};
    for (int t : {threads - 1, threads / 2}) {
      if (t < 1 || t >= threads || (all.back().threads == t)) continue;
      Options fewer{"threads"};
      fewer.threads = t;
      all.push_back(fewer);
    }
    all.push_back({"no spinning", ORT_ENABLE_ALL, 0, true, false, false});
    all.push_back({"no arena", ORT_ENABLE_ALL, 0, false, false, true});
    all.push_back({"memory pattern", ORT_ENABLE_ALL, 0, true, true, true});
    all.push_back({"arena shrinkage", ORT_ENABLE_ALL, 0, true, false, true, true});
    all.push_back({"denormals as zero", ORT_ENABLE_ALL, 0, true, false, true, false, "session.set_denormal_as_zero"});
    all.push_back({"dynamic blocks 4", ORT_ENABLE_ALL, 0, true, false, true, false, "session.dynamic_block_base", "4"});
    Options plain{"unfused"};
    plain.fused = false;
    all.push_back(plain);
    for (int at_once : {2, 4}) {
      if (threads < at_once) continue;
      Options split{"runs at once"};
      split.threads = threads / at_once;
      split.at_once = at_once;
      all.push_back(split);
    }
    for (const Options& options : all) {
      std::string name = options.name;
      if (options.at_once > 1) name = std::to_string(options.at_once) + " " + name;
      if (options.threads > 0) name += " " + std::to_string(options.threads);
      if (options.at_once > 1) name += options.threads == 1 ? " thread each" : " threads each";
      if (!wanted(name)) continue;
      if (options.at_once > 1) {
        // Alternate runs of the plan (longest first) go to each session; all run side by side.
        std::vector<bench::BareRuns*> shares;
        for (int k = 0; k < options.at_once; ++k) {
          std::vector<std::vector<size_t>> share;
          for (size_t r = size_t(k); r < planned.size(); r += size_t(options.at_once)) share.push_back(planned[r]);
          OrtSession* session = make_session(api, env, derived->model, options, threads);
          if (session == nullptr) return 1;
          sessions.push_back(session);
          bare.push_back(std::make_unique<bench::BareRuns>(api, session, std::vector<std::string>{"attention_6"}, ids,
                                                           share, pad_id));
          shares.push_back(bare.back().get());
        }
        variants.push_back({name,
                            [shares] {
                              std::vector<char> ok(shares.size(), 0);
                              std::vector<std::thread> running;
                              for (size_t k = 0; k < shares.size(); ++k) {
                                running.emplace_back([&, k] { ok[k] = shares[k]->run() ? 1 : 0; });
                              }
                              for (std::thread& t : running) t.join();
                              return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
                            },
                            "",
                            {},
                            {}});
        continue;
      }
      OrtSession* session = make_session(api, env, options.fused ? derived->model : unfused->model, options, threads);
      if (session == nullptr) return 1;
      sessions.push_back(session);
      bare.push_back(std::make_unique<bench::BareRuns>(api, session, std::vector<std::string>{"attention_6"}, ids,
                                                       planned, pad_id));
      if (options.shrink) {
        OrtRunOptions* shrink = nullptr;
        if (!vesk::check_ort(api.CreateRunOptions(&shrink))) return 1;
        if (!vesk::check_ort(api.AddRunConfigEntry(shrink, "memory.enable_memory_arena_shrinkage", "cpu:0"))) return 1;
        run_options.push_back(shrink);
        bare.back()->set_run_options(shrink);
      }
      bench::BareRuns* runs = bare.back().get();
      variants.push_back({name, [runs] { return runs->run(); }, "", {}, {}});
    }
    std::printf("plan: %zu runs (the library's limits)\n", plan.runs.size());
  } else {
    const vesk::BatchLimits base = vesk::DEFAULT_BATCH_LIMITS;
    struct Budget {
      const char* name;
      vesk::BatchLimits limits;
    };
    const std::vector<Budget> budgets = {
        {"library", base},
        {"library again", base},
        {"bytes / 2", {base.max_run_bytes / 2, base.max_texts, base.max_tokens}},
        {"bytes x 2", {base.max_run_bytes * 2, base.max_texts, base.max_tokens}},
        {"bytes x 4", {base.max_run_bytes * 4, base.max_texts, base.max_tokens}},
        {"bytes / 4", {base.max_run_bytes / 4, base.max_texts, base.max_tokens}},
        {"bytes and tokens / 2", {base.max_run_bytes / 2, base.max_texts, base.max_tokens / 2}},
        {"bytes and tokens / 4", {base.max_run_bytes / 4, base.max_texts, base.max_tokens / 4}},
        {"tokens / 4", {base.max_run_bytes, base.max_texts, base.max_tokens / 4}},
        {"tokens / 2", {base.max_run_bytes, base.max_texts, base.max_tokens / 2}},
        {"tokens x 2", {base.max_run_bytes, base.max_texts, base.max_tokens * 2}},
        {"texts / 8", {base.max_run_bytes, base.max_texts / 8, base.max_tokens}},
        {"texts / 4", {base.max_run_bytes, base.max_texts / 4, base.max_tokens}},
        {"texts x 4", {base.max_run_bytes, base.max_texts * 4, base.max_tokens * 2}},
    };
    for (const Budget& budget : budgets) {
      if (!wanted(budget.name)) continue;
      auto own = vesk::support::build_offline_model(repo);
      if (!own.ok()) return 1;
      models.push_back(std::make_unique<vesk::VeskModel>(std::move(*own)));
      const vesk::VeskModel* m = models.back().get();
      const std::vector<std::string>* corpus_texts = &texts;
      const vesk::BatchLimits limits = budget.limits;
      const vesk::BatchPlan plan = vesk::plan_runs(lengths, shape, limits);
      uint64_t largest = 0;
      for (const auto& run : plan.runs)
        largest = std::max(largest, vesk::estimate_run_bytes(shape, run.count, run.length));
      char detail[160];
      std::snprintf(detail, sizeof detail, "%llu MiB, %zu texts, %zu tokens: %zu runs, largest estimate %.0f MiB",
                    static_cast<unsigned long long>(limits.max_run_bytes >> 20), limits.max_texts, limits.max_tokens,
                    plan.runs.size(), double(largest) / 1048576.0);
      variants.push_back(
          {budget.name,
           [m, corpus_texts, limits] { return vesk::embed_documents_planned(*m, *corpus_texts, limits).ok(); },
           detail,
           {},
           {}});
    }
  }

  std::fprintf(stderr, "cold calls");
  for (Variant& v : variants) {
    if (!time_once(v, true)) {
      std::fprintf(stderr, "\n%s failed\n", v.name.c_str());
      return 1;
    }
    std::fprintf(stderr, ".");
  }
  std::fprintf(stderr, "\n");
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < variants.size(); ++k) {
      if (!time_once(variants[(k + size_t(r)) % variants.size()], false)) return 1;
    }
    std::fprintf(stderr, "round %d of %d done\n", r + 1, rounds);  // progress for long runs
  }

  std::printf("group %s, corpus %s: %zu documents, %zu tokens (%.1f per document), %d processors, %d rounds\n",
              group.c_str(), corpus.c_str(), texts.size(), tokens, double(tokens) / double(texts.size()), threads,
              rounds);
  std::printf("%-18s %9s %8s %8s %9s %9s %10s %9s\n", "variant", "median s", "docs/s", "vs lib", "CPU s", "CPU/lib",
              "peak MiB", "kept MiB");
  for (const Variant& v : variants) {
    std::vector<double> time_ratio, cpu_ratio;
    for (int r = 0; r < rounds; ++r) {
      time_ratio.push_back(v.seconds[size_t(r)] / variants[0].seconds[size_t(r)]);
      cpu_ratio.push_back(v.cpu[size_t(r)] / variants[0].cpu[size_t(r)]);
    }
    const double s = median(v.seconds);
    std::string per_round;
    for (double seconds : v.seconds) per_round += (per_round.empty() ? "" : " ") + std::to_string(seconds).substr(0, 6);
    std::printf("%-18s %9.3f %8.1f %8.3f %9.2f %9.3f %10.0f %9.0f  [%s] %s\n", v.name.c_str(), s,
                double(texts.size()) / s, median(time_ratio), median(v.cpu), median(cpu_ratio), v.peak_rise, v.kept,
                per_round.c_str(), v.detail.c_str());
  }
  bare.clear();
  for (OrtRunOptions* options : run_options) api.ReleaseRunOptions(options);
  for (OrtSession* session : sessions) api.ReleaseSession(session);
  if (env != nullptr) api.ReleaseEnv(env);
  return 0;
}
