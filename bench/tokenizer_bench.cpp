// Tokenizer throughput: encodes texts (one JSON string per input line) with the
// tokenizer load_tokenizer builds from a repository folder, one text at a time on
// this thread and as batches, and prints the rates as one JSON object.
//
//   vesk_tokenizer_bench <repo dir> <batch size> < texts.jsonl
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/tokenizer_setup.h"
#include "timed_passes.h"
#include "tokenizer_files.h"

namespace {

// Runs `pass` (one pass over the corpus) until at least a second has gone by, after a warm-up;
// returns passes per second.
template <typename F>
double passes_per_second(F&& pass) {
  pass();
  const TimedPasses timed = timed_passes(1.0, pass);
  return static_cast<double>(timed.passes) / timed.seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: vesk_tokenizer_bench <repo dir> <batch size> < texts.jsonl\n";
    return 2;
  }
  const std::string dir = argv[1];
  const size_t batch_size = std::stoul(argv[2]);
  auto read = vesk::support::read_tokenizer_files(dir);
  if (!read.ok()) {
    std::cerr << read.error().message << '\n';
    return 1;
  }
  vesk::TokenizerFiles files = std::move(*read);
  auto loaded = vesk::load_tokenizer(files);
  if (!loaded) {
    std::cerr << loaded.error().message << '\n';
    return 1;
  }
  const auto& tokenizer = loaded->tokenizer;
  std::vector<std::string> texts;
  size_t bytes = 0;
  for (std::string line; std::getline(std::cin, line);) {
    texts.push_back(nlohmann::json::parse(line).get<std::string>());
    bytes += texts.back().size();
  }
  std::vector<std::vector<std::string>> batches;
  for (size_t i = 0; i < texts.size(); i += batch_size) {
    batches.emplace_back(texts.begin() + static_cast<ptrdiff_t>(i),
                         texts.begin() + static_cast<ptrdiff_t>(std::min(texts.size(), i + batch_size)));
  }

  size_t tokens = 0;
  bool failed = false;
  const double single = passes_per_second([&] {
    tokens = 0;
    for (const auto& t : texts) {
      auto e = tokenizer.encode(t, true);
      failed |= !e.ok();
      if (e) tokens += e->ids.size();
    }
  });
  const double batched = passes_per_second([&] {
    for (const auto& b : batches) failed |= !tokenizer.encode_batch(b, true).ok();
  });
  if (failed) {
    std::cerr << "encoding failed\n";
    return 1;
  }
  nlohmann::json out = {{"texts", texts.size()},
                        {"bytes", bytes},
                        {"tokens", tokens},
                        {"single_texts_per_second", single * static_cast<double>(texts.size())},
                        {"batch_texts_per_second", batched * static_cast<double>(texts.size())}};
  std::cout << out.dump() << '\n';
  return 0;
}
