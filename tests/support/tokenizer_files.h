// The four tokenizer files of a repository folder, read straight from disk.
#pragma once

#include <string>

#include "model/tokenizer_setup.h"
#include "vesk/result.h"

namespace vesk::support {

// Reads tokenizer.json, config.json, special_tokens_map.json and tokenizer_config.json
// of `dir`; fails naming the first file that cannot be read.
Result<TokenizerFiles> read_tokenizer_files(const std::string& dir);

}  // namespace vesk::support
