/*
 * Loads four files whole into the string fields of one struct, stopping at the first that fails.
 */
#include "tokenizer_files.h"

#include <fstream>
#include <sstream>

namespace vesk::support {
namespace {

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  // The buffer is read directly, so an empty file sets failbit on s, not on in, and still succeeds
  // with an empty string.
  return static_cast<bool>(in) || in.eof();
}

}  // namespace

Result<TokenizerFiles> read_tokenizer_files(const std::string& dir) {
  TokenizerFiles files;
  const std::pair<const char*, std::string*> parts[] = {
      {"tokenizer.json", &files.tokenizer_file},
      {"config.json", &files.config_file},
      {"special_tokens_map.json", &files.special_tokens_map_file},
      {"tokenizer_config.json", &files.tokenizer_config_file},
  };
  for (const auto& [name, out] : parts) {
    if (!read_file(dir + "/" + name, *out)) return fail("cannot read " + dir + "/" + name);
  }
  return files;
}

}  // namespace vesk::support
