// Fuzz target: the three companion files of a tokenizer (config.json,
// special_tokens_map.json, tokenizer_config.json, split at 0x01 bytes) beside a fixed
// small tokenizer.json, through load_tokenizer. Whatever loads must keep its settings
// within bounds and give every special token the id recorded for it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "model/tokenizer_setup.h"

namespace {

const std::string& tokenizer_json() {
  static const std::string bytes = [] {
    std::ifstream in(VESK_SOURCE_DIR "/tests/fixtures/tokenizer/tiny_tokenizer.json", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    if (s.str().empty()) std::abort();
    return s.str();
  }();
  return bytes;
}

// The next part of `rest` up to a 0x01 byte (all of it when there is none).
std::string take_part(std::string_view& rest) {
  const size_t end = rest.find('\x01');
  std::string part(rest.substr(0, end));
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  vesk::TokenizerFiles files;
  files.tokenizer_file = tokenizer_json();
  files.config_file = take_part(rest);
  files.special_tokens_map_file = take_part(rest);
  files.tokenizer_config_file = take_part(rest);

  auto loaded = vesk::load_tokenizer(files);
  if (!loaded) {
    if (loaded.error().message.empty()) std::abort();
    return 0;
  }
  const auto& t = loaded->tokenizer;
  if (!t.truncation() || t.truncation()->max_length > vesk::MAX_TOKENS || !t.padding()) std::abort();
  for (const auto& [content, id] : loaded->special_token_ids) {
    auto found = t.token_to_id(content);
    if (!found || *found != id) std::abort();
  }
  auto batch = t.encode_batch({"hello world, unbelievable [CLS] [MASK]", "x"}, true);
  if (!batch || (*batch)[0].ids.size() != (*batch)[1].ids.size() ||
      (*batch)[0].ids.size() > std::max<size_t>(t.truncation()->max_length, 2)) {
    std::abort();
  }
  return 0;
}
