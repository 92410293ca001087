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
  std::string tokenizer_file;          // tokenizer.json
  std::string config_file;             // config.json
  std::string special_tokens_map_file; // special_tokens_map.json
  std::string tokenizer_config_file;   // tokenizer_config.json
};

struct LoadedTokenizer {
  tok::Tokenizer tokenizer;
  std::unordered_map<std::string, uint32_t> special_token_ids;
};

// Fetches and reads, in order, tokenizer.json, config.json, special_tokens_map.json
// and tokenizer_config.json; the first failure (the hub client's or the file
// system's message, unchanged) ends it.
Result<TokenizerFiles> load_tokenizer_files(const hub::HubClient& client, const hub::HubRepo& repo);

// Builds the tokenizer with padding (batch longest, right), truncation (longest
// first, right, at min(model_max_length, MAX_TOKENS)) and the special tokens of
// special_tokens_map.json. Messages as "Error building TokenizerFiles. Could not
// read config.json file." and the like, checked in file order.
Result<LoadedTokenizer> load_tokenizer(const TokenizerFiles& files);

}  // namespace vesk
