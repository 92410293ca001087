/*
 * Turns four repository files into a tokenizer that pads, truncates and knows its special tokens.
 * load_tokenizer_files only fetches and reads bytes; load_tokenizer works from those bytes. It
 * parses the three companion files before the tokenizer is built, then sets padding and truncation
 * from them and adds the special tokens last. Failures return as Result values, including standard
 * exceptions thrown while the files are parsed and applied.
 */
#include "model/tokenizer_setup.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/strict_json.h"
#include "base/whole_file.h"

namespace vesk {
namespace {

using nlohmann::json;

std::string could_not_read(const char* file) {
  return std::string("Error building TokenizerFiles. Could not read ") + file + " file.";
}

// The number as a 64-bit float, rounded to 32 bits, truncated toward zero; negative
// and NaN give 0, values past the unsigned range its largest value.
uint64_t to_length(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  // Doubles beyond the float range round to infinity (or to the largest float when
  // within half a unit of it).
  if (value >= static_cast<double>(std::numeric_limits<float>::max())) return std::numeric_limits<uint64_t>::max();
  const float rounded = static_cast<float>(value);
  // The bound is 2^64, the first float past the uint64_t range; converting such a value would be
  // undefined. For example 1e30 passes the check above and is caught here, while 512.9 reaches the
  // cast and gives 512.
  if (rounded >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(rounded);
}

// Returns nullptr both for a missing key and for a document that is not an object, so callers need
// one check. The pointer refers into `document` and is valid only while that value lives
// unchanged.
const json* member(const json& document, const char* key) {
  if (!document.is_object()) return nullptr;
  auto it = document.find(key);
  return it == document.end() ? nullptr : &*it;
}

Result<tok::AddedToken> special_token_from_object(const std::string& key, const json& value) {
  const auto bad = [&] {
    return fail("Error reading special token \"" + key +
                "\" from special_tokens_map.json: it needs a string \"content\" and the booleans \"single_word\", "
                "\"lstrip\", \"rstrip\" and \"normalized\"");
  };
  tok::AddedToken token;
  const json* content = member(value, "content");
  if (content == nullptr || !content->is_string()) return bad();
  token.content = content->get<std::string>();
  struct Flag {
    const char* name;
    bool* target;
  };
  for (const Flag& flag : {Flag{"single_word", &token.single_word}, Flag{"lstrip", &token.lstrip},
                           Flag{"rstrip", &token.rstrip}, Flag{"normalized", &token.normalized}}) {
    const json* v = member(value, flag.name);
    if (v == nullptr || !v->is_boolean()) return bad();
    *flag.target = v->get<bool>();
  }
  // Unlike the four flags above, "special" is optional: when it is missing or not a boolean, the
  // token counts as special.
  const json* special = member(value, "special");
  token.special = special != nullptr && special->is_boolean() ? special->get<bool>() : true;
  return token;
}

}  // namespace

Result<TokenizerFiles> load_tokenizer_files(const hub::HubClient& client, const hub::HubRepo& repo) {
  TokenizerFiles files;
  struct Target {
    const char* name;
    std::string* bytes;
    uint64_t max_bytes;
  };
  // Each target points at a field of `files`, so the loop fills the struct in place; a failure
  // returns before the partly filled struct can be used.
  for (const Target& target :
       {Target{"tokenizer.json", &files.tokenizer_file, MAX_TOKENIZER_FILE_BYTES},
        Target{"config.json", &files.config_file, MAX_COMPANION_FILE_BYTES},
        Target{"special_tokens_map.json", &files.special_tokens_map_file, MAX_COMPANION_FILE_BYTES},
        Target{"tokenizer_config.json", &files.tokenizer_config_file, MAX_COMPANION_FILE_BYTES}}) {
    auto path = client.fetch_file(repo, target.name);
    if (!path) return fail_with(Error{std::move(path).error().message});  // a hub error has no cause
    auto bytes = base::read_whole_file(*path, target.max_bytes);
    if (!bytes) return forward_error(std::move(bytes));
    *target.bytes = std::move(bytes).value();
  }
  return files;
}

Result<LoadedTokenizer> load_tokenizer(const TokenizerFiles& files) {
  // The JSON library reports a wrong type by throwing; the handler at the end turns that, like
  // other standard exceptions, into a failed Result.
  try {
    const json config = base::parse_json_strict(files.config_file);
    if (config.is_discarded()) return fail(could_not_read("config.json"));
    const json special_tokens_map = base::parse_json_strict(files.special_tokens_map_file);
    if (special_tokens_map.is_discarded()) return fail(could_not_read("special_tokens_map.json"));
    const json tokenizer_config = base::parse_json_strict(files.tokenizer_config_file);
    if (tokenizer_config.is_discarded()) return fail(could_not_read("tokenizer_config.json"));

    auto built = tok::Tokenizer::from_json(files.tokenizer_file);
    if (!built) return fail(could_not_read("tokenizer.json"));
    tok::Tokenizer tokenizer = std::move(built).value();

    const json* model_max_length = member(tokenizer_config, "model_max_length");
    if (model_max_length == nullptr || !model_max_length->is_number()) {
      return fail("Error reading model_max_length from tokenizer_config.json");
    }
    // The smaller value wins: 128 stays 128, 1e30 becomes 512, and a negative number becomes 0.
    const size_t max_length =
        static_cast<size_t>(std::min<uint64_t>(to_length(model_max_length->get<double>()), MAX_TOKENS));

    uint32_t pad_id = 0;
    // The sign is tested before the unsigned read, so -1 leaves the id at 0, as do a missing key,
    // null and a fraction such as 1.5.
    if (const json* id = member(config, "pad_token_id");
        id != nullptr && (id->is_number_unsigned() || (id->is_number_integer() && id->get<int64_t>() >= 0))) {
      pad_id = static_cast<uint32_t>(id->get<uint64_t>());
    }

    const json* pad_token = member(tokenizer_config, "pad_token");
    if (pad_token == nullptr || !pad_token->is_string()) {
      // "tokenier" is spelt so on purpose: callers match this message as it has always read.
      return fail("Error reading pad_token from tokenier_config.json");
    }

    tok::PaddingParams padding;
    padding.strategy = tok::PaddingStrategy::BatchLongest;
    padding.direction = tok::Direction::Right;
    padding.pad_to_multiple_of.reset();
    padding.pad_id = pad_id;
    padding.pad_type_id = 0;
    padding.pad_token = pad_token->get<std::string>();
    tokenizer.set_padding(padding);

    tok::TruncationParams truncation;
    truncation.max_length = max_length;
    truncation.stride = 0;
    truncation.strategy = tok::TruncationStrategy::LongestFirst;
    truncation.direction = tok::Direction::Right;
    if (auto status = tokenizer.set_truncation(truncation); !status) return forward_error(std::move(status));

    std::unordered_map<std::string, uint32_t> special_token_ids;
    if (special_tokens_map.is_object()) {
      // nlohmann's objects are ordered by key bytes.
      for (const auto& [key, value] : special_tokens_map.items()) {
        tok::AddedToken token;
        if (value.is_string()) {
          token.content = value.get<std::string>();
          token.special = true;
          token.normalized = true;
        } else if (value.is_object()) {
          auto parsed = special_token_from_object(key, value);
          if (!parsed) return forward_error(std::move(parsed));
          token = std::move(parsed).value();
        } else {
          // Entries that are neither a string nor an object, such as a list of tokens, are skipped
          // without an error.
          continue;
        }
        tokenizer.add_special_tokens({token});
        // The id is looked up after the token is added, since adding may be what gives it one.
        auto id = tokenizer.token_to_id(token.content);
        if (!id) return fail("Error adding special token \"" + token.content + "\": it has no id in the vocabulary");
        // The map is keyed by the token's text, not by its role in the file, so two roles naming
        // "[SEP]" share one entry.
        special_token_ids[token.content] = *id;
      }
    }
    return LoadedTokenizer{std::move(tokenizer), std::move(special_token_ids)};
  } catch (const std::exception& e) {
    return fail(std::string("Error building TokenizerFiles: ") + e.what());
  }
}

}  // namespace vesk
