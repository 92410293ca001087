// Documents per second of one embed over a corpus of mixed-length documents, side by
// side in one process, each round timing every variant in turn (the order rotating):
//   bare     bare ONNX Runtime runs of the whole graph (both outputs, every row) over
//            the ids sorted by length in batches of 32
//   before   embed as it ran before the graph was pruned: the same repository with an
//            Identity after attention_6's Softmax, which the pruning does not recognise,
//            so that the whole graph runs (the runtime removes the Identity again)
//   embed    embed on the repository as it is: the pruned graph, its other layers'
//            attention and GELU blocks fused into the runtime's operators
//   int8     embed on a second repository (INT8_REPO, e.g. one `vesk model build --int8
//            --out DIR` made), pruned as well; each further repository is one more
//            variant (int8 #2, ...), to compare ways of quantizing
// Each ratio is the median over rounds of that round's pair, so that a load that comes
// and goes hits both sides of it. Also compares embed's vectors with before's, and each
// INT8_REPO's with its own whole graph's (the same indices, the largest difference of a
// value; int8 values also differ by run, since a run quantizes its activations with one
// scale and the whole graph's runs are planned smaller), and prints the useful GFLOP/s:
// the encoder's multiply-adds for every text at its own length (no padding, every row),
// per second.
//
// Targets: embed <= 0.75 x bare; int8 >= 1.8 x before in documents/s.
//
// Usage: vesk_throughput_bench [COUNT] [ROUNDS] [INT8_REPO...]
//   COUNT mixed documents (default 1500, bench/corpora.h; 0: the Cranfield documents as
//   they are), ROUNDS (default 5). Threads: the processors available (pin them with
//   taskset). Each variant runs once before the rounds to warm up.
#include <onnx/onnx.pb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "bare_runs.h"
#include "base/processor_count.h"
#include "corpora.h"
#include "model/ort_api.h"
#include "offline_model.h"
#include "scoring/batch_inference.h"
#include "scoring/document_embedding.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// A copy of `repo` in a temporary folder whose model.onnx ends in an Identity after
// attention_6's Softmax: arithmetic unchanged, the graph no longer recognised.
std::string unrecognised_copy(const std::string& repo) {
  const fs::path dir = fs::temp_directory_path() / ("vesk_throughput_" + std::to_string(getpid()));
  fs::create_directories(dir);
  for (const auto& entry : fs::directory_iterator(repo)) {
    if (entry.path().filename() != "model.onnx" && entry.is_regular_file()) {
      fs::copy_file(entry.path(), dir / entry.path().filename(), fs::copy_options::overwrite_existing);
    }
  }
  onnx::ModelProto model;
  if (!model.ParseFromString(read_file(fs::path(repo) / "model.onnx"))) return "";
  onnx::GraphProto& graph = *model.mutable_graph();
  for (onnx::NodeProto& node : *graph.mutable_node()) {
    for (std::string& output : *node.mutable_output()) {
      if (output == "attention_6") output = "attention_6/softmax";
    }
  }
  onnx::NodeProto* identity = graph.add_node();
  identity->set_op_type("Identity");
  identity->set_name("attention_6/identity");
  identity->add_input("attention_6/softmax");
  identity->add_output("attention_6");
  std::ofstream(dir / "model.onnx", std::ios::binary) << model.SerializeAsString();
  return dir.string();
}

// Prints how far the vectors of `a` are from those of `b`: documents with other indices,
// the largest difference of a value among the others. False when an embed fails.
bool compare_vectors(const vesk::VeskModel& a, const vesk::VeskModel& b, const std::vector<std::string>& texts,
                     const std::string& label) {
  auto first = vesk::embed_documents_planned(a, texts, vesk::DEFAULT_BATCH_LIMITS);
  auto second = vesk::embed_documents_planned(b, texts, vesk::DEFAULT_BATCH_LIMITS);
  if (!first.ok() || !second.ok()) return false;
  size_t differing_indices = 0;
  float largest = 0;
  for (size_t k = 0; k < texts.size(); ++k) {
    if ((*first)[k].indices != (*second)[k].indices) {
      ++differing_indices;
      continue;
    }
    for (size_t j = 0; j < (*first)[k].values.size(); ++j) {
      largest = std::max(largest, std::abs((*first)[k].values[j] - (*second)[k].values[j]));
    }
  }
  std::printf("vectors, %s: %zu of %zu documents with other indices, largest difference %g\n", label.c_str(),
              differing_indices, texts.size(), double(largest));
  return true;
}

// Bare runs of fixed batches on a session, every output requested.

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1500;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

  const std::string repo = vesk::support::real_repository();
  auto model = vesk::support::build_offline_model(repo);
  const std::string before_repo = unrecognised_copy(repo);
  auto before = vesk::support::build_offline_model(before_repo);
  fs::remove_all(before_repo);
  if (!model.ok() || !before.ok()) {
    std::fprintf(stderr, "build_model: %s\n", (model.ok() ? before : model).error().message.c_str());
    return 1;
  }
  std::vector<vesk::VeskModel> int8;
  std::vector<std::string> int8_names;
  for (int k = 3; k < argc; ++k) {
    auto built = vesk::support::build_offline_model(argv[k]);
    if (!built.ok()) {
      std::fprintf(stderr, "build_model %s: %s\n", argv[k], built.error().message.c_str());
      return 1;
    }
    int8.push_back(std::move(*built));
    int8_names.push_back(k == 3 ? "int8" : "int8 #" + std::to_string(k - 2));
    std::printf("%s: %s\n", int8_names.back().c_str(), argv[k]);
  }
  std::printf("sessions: embed computes %zu output(s), before %zu\n", model->session.outputs().size(),
              before->session.outputs().size());

  const std::vector<std::string> texts =
      count == 0 ? vesk::support::cranfield_documents() : vesk::bench::mixed_documents(count);
  if (texts.empty()) {
    std::fprintf(stderr, "no Cranfield documents in %s\n", vesk::support::cranfield_dir().c_str());
    return 1;
  }
  auto encodings = model->tokenizer.encode_batch(texts, true);
  if (!encodings.ok()) return 1;
  std::vector<std::vector<int64_t>> ids;
  size_t tokens = 0;
  for (const auto& encoding : *encodings) {
    size_t length = encoding.attention_mask.size();
    while (length > 0 && encoding.attention_mask[length - 1] == 0) --length;
    ids.emplace_back(encoding.ids.begin(), encoding.ids.begin() + ptrdiff_t(length));
    tokens += length;
  }
  const int64_t pad_id = model->tokenizer.padding() ? model->tokenizer.padding()->pad_id : 0;
  bench::BareRuns bare(*before, ids, bench::sorted_batches(ids, 32), pad_id);

  // The encoder's floating-point operations at each text's own length.
  const nlohmann::json config = nlohmann::json::parse(read_file(fs::path(repo) / "config.json"));
  const double h = config.at("hidden_size").get<double>();
  const double inner = config.at("intermediate_size").get<double>();
  const double layers = config.at("num_hidden_layers").get<double>();
  double flops = 0;
  for (const auto& text : ids) {
    const double l = double(text.size());
    flops += layers * l * (2 * 4 * h * h + 2 * 2 * h * inner + 2 * 2 * l * h);
  }

  struct Variant {
    const char* name;
    std::function<bool()> run;
    std::vector<double> seconds;
  };
  auto embed = [&](const vesk::VeskModel& m) {
    return [&texts, &m]() { return vesk::embed_documents_planned(m, texts, vesk::DEFAULT_BATCH_LIMITS).ok(); };
  };
  std::vector<Variant> variants = {
      {"bare", [&] { return bare.run(); }, {}}, {"before", embed(*before), {}}, {"embed", embed(*model), {}}};
  for (size_t k = 0; k < int8.size(); ++k) variants.push_back({int8_names[k].c_str(), embed(int8[k]), {}});
  if (!compare_vectors(*model, *before, texts, "embed against before")) return 1;
  for (size_t k = 0; k < int8.size(); ++k) {
    const std::string whole_repo = unrecognised_copy(argv[3 + k]);
    auto whole = vesk::support::build_offline_model(whole_repo);
    fs::remove_all(whole_repo);
    if (!whole.ok() || !compare_vectors(int8[k], *whole, texts, int8_names[k] + " against its whole graph")) return 1;
  }
  // Everything else is printed at the end: progress goes to standard error as it happens.
  std::fprintf(stderr, "%zu documents, %zu tokens; warming up", texts.size(), tokens);
  for (Variant& v : variants) {
    if (!v.run()) {
      std::fprintf(stderr, "\n%s failed\n", v.name);
      return 1;
    }
    std::fprintf(stderr, " %s", v.name);
  }
  std::fprintf(stderr, "\n");
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < variants.size(); ++k) {
      Variant& v = variants[(k + size_t(r)) % variants.size()];
      const auto start = Clock::now();
      if (!v.run()) return 1;
      v.seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      std::fprintf(stderr, "round %d: %s %.2f s\n", r + 1, v.name, v.seconds.back());
    }
  }

  const int threads = vesk::base::available_processors().ok() ? *vesk::base::available_processors() : 1;
  std::printf("corpus: %zu %s documents, %zu tokens (%.1f per text), %d threads, %d rounds\n", texts.size(),
              count == 0 ? "Cranfield" : "mixed", tokens, double(tokens) / texts.size(), threads, rounds);
  std::printf("encoder work: %.1f GFLOP (every text at its own length)\n", flops / 1e9);
  for (const Variant& v : variants) {
    const double s = median(v.seconds);
    std::printf("%-7s median %.3f s  %.1f documents/s  %.1f useful GFLOP/s\n", v.name, s, texts.size() / s,
                flops / 1e9 / s);
  }
  auto ratio = [&](size_t a, size_t b) {
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) ratios.push_back(variants[a].seconds[size_t(r)] / variants[b].seconds[size_t(r)]);
    return median(ratios);
  };
  std::printf("embed / bare time: %.3f (target <= 0.75)\n", ratio(2, 0));
  std::printf("embed / before time: %.3f (before / embed speed: %.2fx)\n", ratio(2, 1), 1 / ratio(2, 1));
  for (size_t k = 0; k < int8.size(); ++k) {
    const char* name = int8_names[k].c_str();
    std::printf("%s / before time: %.3f (%s speed: %.2fx before's documents/s, target >= 1.8)\n", name, ratio(3 + k, 1),
                name, 1 / ratio(3 + k, 1));
    std::printf("%s / bare time: %.3f\n", name, ratio(3 + k, 0));
  }
  return 0;
}
