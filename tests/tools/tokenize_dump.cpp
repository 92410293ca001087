// vesk_tokenize_dump: encodes texts with the tokenizer that load_tokenizer builds from
// a repository folder, for comparison with the reference tokenizer.
//
//   vesk_tokenize_dump <repo dir> <max_length or -> [batch size] < texts.jsonl > encodings.jsonl
//
// Each input line is a JSON string. Each output line is a JSON object with "ids",
// "tokens", "attention_mask" and "type_ids". Without a batch size every text is
// encoded alone; with one, consecutive groups of that many texts form one batch.
// A max_length replaces "model_max_length" in tokenizer_config.json.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/tokenizer_setup.h"
#include "tokenizer_files.h"

namespace {

void write(const vesk::tok::Encoding& e) {
  nlohmann::json line = {{"ids", e.ids}, {"tokens", e.tokens}, {"attention_mask", e.attention_mask},
                         {"type_ids", e.type_ids}};
  std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: vesk_tokenize_dump <repo dir> <max_length or -> [batch size]\n";
    return 2;
  }
  const std::string dir = argv[1];
  auto read = vesk::support::read_tokenizer_files(dir);
  if (!read.ok()) {
    std::cerr << read.error().message << '\n';
    return 1;
  }
  vesk::TokenizerFiles files = std::move(*read);
  if (std::string(argv[2]) != "-") {
    auto config = nlohmann::json::parse(files.tokenizer_config_file, nullptr, false);
    if (!config.is_object()) {
      std::cerr << "tokenizer_config.json is not an object\n";
      return 1;
    }
    config["model_max_length"] = std::stoll(argv[2]);
    files.tokenizer_config_file = config.dump();
  }
  const size_t batch = argc > 3 ? std::stoul(argv[3]) : 0;

  auto loaded = vesk::load_tokenizer(files);
  if (!loaded) {
    std::cerr << loaded.error().message << '\n';
    return 1;
  }
  const auto& tokenizer = loaded->tokenizer;

  std::vector<std::string> texts;
  for (std::string line; std::getline(std::cin, line);) {
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_string()) {
      std::cerr << "input lines must be JSON strings\n";
      return 1;
    }
    texts.push_back(value.get<std::string>());
  }
  if (batch == 0) {
    for (const auto& text : texts) {
      auto e = tokenizer.encode(text, true);
      if (!e) {
        std::cerr << e.error().message << '\n';
        return 1;
      }
      write(*e);
    }
    return 0;
  }
  for (size_t i = 0; i < texts.size(); i += batch) {
    std::vector<std::string> group(texts.begin() + static_cast<ptrdiff_t>(i),
                                   texts.begin() + static_cast<ptrdiff_t>(std::min(texts.size(), i + batch)));
    auto encodings = tokenizer.encode_batch(group, true);
    if (!encodings) {
      std::cerr << encodings.error().message << '\n';
      return 1;
    }
    for (const auto& e : *encodings) write(e);
  }
  return 0;
}
