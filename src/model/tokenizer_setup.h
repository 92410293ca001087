// Tokenizer setup: the four tokenizer files of a model repository turned into the
// configured tokenizer and its special tokens.
//
// Thread-safety: both functions run on the constructing thread; they share nothing.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "hub/hub_client.h"
#include "tokenizer/tokenizer.h"
#include "vesk/result.h"

namespace vesk {

inline constexpr size_t MAX_TOKENS = 512;

// Raw bytes of the four files, each read whole.
struct TokenizerFiles {
  std::string tokenizer_file;           // tokenizer.json
  std::string config_file;              // config.json
  std::string special_tokens_map_file;  // special_tokens_map.json
  std::string tokenizer_config_file;    // tokenizer_config.json
};

struct LoadedTokenizer {
  tok::Tokenizer tokenizer;
  std::unordered_map<std::string, uint32_t> special_token_ids;
};

// Bounds on the tokenizer files, which are read whole. A WordPiece tokenizer.json of
// 120 000 tokens is about 2 MB, and the largest tokenizer definitions in use (a
// quarter million tokens with merges) about 35 MB; config.json and
// special_tokens_map.json are a few KB, and tokenizer_config.json with a table of
// thousands of added tokens stays under a few MB. A file past its bound is none of
// them (a device, a runaway file) and would only exhaust memory.
inline constexpr uint64_t MAX_TOKENIZER_FILE_BYTES = uint64_t{64} << 20;
inline constexpr uint64_t MAX_COMPANION_FILE_BYTES = uint64_t{16} << 20;

// Fetches and reads, in order, tokenizer.json, config.json, special_tokens_map.json
// and tokenizer_config.json; the first failure ends it: the hub client's message
// unchanged, or base::read_whole_file's (the file system's text, "Not a regular file" or
// "File is larger than ...", each followed by ": " and the path).
Result<TokenizerFiles> load_tokenizer_files(const hub::HubClient& client, const hub::HubRepo& repo);

// Builds the tokenizer with padding (batch longest, right), truncation (longest
// first, right, at min(model_max_length, MAX_TOKENS)) and the special tokens of
// special_tokens_map.json. Messages as "Error building TokenizerFiles. Could not
// read config.json file." and the like, checked in file order.
Result<LoadedTokenizer> load_tokenizer(const TokenizerFiles& files);

}  // namespace vesk
