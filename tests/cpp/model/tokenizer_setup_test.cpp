/*
 * Checks how a tokenizer is built from the text of four JSON files, and how those files are
 * fetched from a hub cache. The LoadTokenizer tests start from valid_files, replace one or more of
 * the texts, and inspect either the error message or the truncation, padding and special tokens of
 * the result. The LoadTokenizerFiles tests lay out a cache folder on disk and look only at the
 * bytes or the error that come back. The two halves meet in TokenizerFiles, which the second step
 * fills and the first consumes.
 */
#include "model/tokenizer_setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace vesk {
namespace {

// `message` with the elapsed time of a connection attempt ("after 12 ms") left out.
std::string without_elapsed(const std::string& message) {
  return std::regex_replace(message, std::regex("after [0-9]+ ms"), "after ... ms");
}

std::string tiny_tokenizer_json() {
  std::ifstream in(std::string(VESK_SOURCE_DIR) + "/tests/fixtures/tokenizer/tiny_tokenizer.json");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The baseline that loads without error. Tests overwrite single fields of it, so a failure or a
// changed setting can be put down to the text that was replaced.
TokenizerFiles valid_files() {
  TokenizerFiles files;
  files.tokenizer_file = tiny_tokenizer_json();
  files.config_file = R"({"pad_token_id": 0})";
  files.special_tokens_map_file = R"({"cls_token": "[CLS]", "mask_token": "[MASK]"})";
  files.tokenizer_config_file = R"({"model_max_length": 512, "pad_token": "[PAD]"})";
  return files;
}

// For tests that expect success. It uses EXPECT because the ASSERT macros of gtest return void and
// cannot be used in a function that returns a value.
LoadedTokenizer load_ok(const TokenizerFiles& files) {
  auto loaded = load_tokenizer(files);
  EXPECT_TRUE(loaded.ok()) << loaded.error().message;
  return std::move(loaded).value();
}

// The tests compare these messages whole, so a change of a single character in the loader's text
// makes a case fail.
constexpr const char* CONFIG = "Error building TokenizerFiles. Could not read config.json file.";
constexpr const char* SPECIAL_MAP = "Error building TokenizerFiles. Could not read special_tokens_map.json file.";
constexpr const char* TOKENIZER_CONFIG = "Error building TokenizerFiles. Could not read tokenizer_config.json file.";
constexpr const char* TOKENIZER = "Error building TokenizerFiles. Could not read tokenizer.json file.";
constexpr const char* MAX_LENGTH = "Error reading model_max_length from tokenizer_config.json";
constexpr const char* PAD_TOKEN = "Error reading pad_token from tokenier_config.json";

// The cases fix the order of the checks: config, special tokens map, tokenizer config, tokenizer,
// then model_max_length, then pad_token. Rows with several broken texts prove it. For example, an
// invalid tokenizer together with {"pad_token": 3} reports the tokenizer, although
// model_max_length is absent as well.
TEST(LoadTokenizer, FirstFailingCheckNamesTheMessage) {
  struct Case {
    const char* name;
    const char* tokenizer;  // nullptr: keep the valid one
    const char* config;
    const char* special_map;
    const char* tokenizer_config;
    const char* message;
  };
  const Case cases[] = {
      {"config not JSON", nullptr, "{", nullptr, nullptr, CONFIG},
      {"config empty", nullptr, "", nullptr, nullptr, CONFIG},
      {"config after a byte-order mark", nullptr, "\xEF\xBB\xBF{}", nullptr, nullptr, CONFIG},
      {"config with a trailing comma", nullptr, R"({"pad_token_id": 0,})", nullptr, nullptr, CONFIG},
      {"config and everything else broken", "{", "nope", "[", "{", CONFIG},
      {"special map not JSON", nullptr, nullptr, "{\"a\":", nullptr, SPECIAL_MAP},
      {"special map and later files broken", "x", nullptr, "{,}", "{", SPECIAL_MAP},
      {"tokenizer config not JSON", "x", nullptr, nullptr, "{\"model_max_length\": 5,}", TOKENIZER_CONFIG},
      {"tokenizer not JSON", "{", nullptr, nullptr, R"({"pad_token": 3})", TOKENIZER},
      {"tokenizer an empty object", "{}", nullptr, nullptr, nullptr, TOKENIZER},
      {"tokenizer a JSON array", "[]", nullptr, nullptr, nullptr, TOKENIZER},
      {"tokenizer with text after the object", "{} {}", nullptr, nullptr, nullptr, TOKENIZER},
      {"tokenizer with an unsupported model", R"({"model": {"type": "BPE", "vocab": {}, "merges": []}})", nullptr,
       nullptr, nullptr, TOKENIZER},
      {"model_max_length absent", nullptr, nullptr, nullptr, R"({})", MAX_LENGTH},
      {"model_max_length a string", nullptr, nullptr, nullptr, R"({"model_max_length": "512", "pad_token": "[PAD]"})",
       MAX_LENGTH},
      {"model_max_length null", nullptr, nullptr, nullptr, R"({"model_max_length": null})", MAX_LENGTH},
      {"tokenizer config an array", nullptr, nullptr, nullptr, R"([512])", MAX_LENGTH},
      {"pad_token absent", nullptr, nullptr, nullptr, R"({"model_max_length": 512})", PAD_TOKEN},
      {"pad_token an object", nullptr, nullptr, nullptr,
       R"({"model_max_length": 512, "pad_token": {"content": "[PAD]", "lstrip": false, "rstrip": false,
           "single_word": false, "normalized": false}})",
       PAD_TOKEN},
      {"pad_token a number", nullptr, nullptr, nullptr, R"({"model_max_length": 512, "pad_token": 0})", PAD_TOKEN},
      {"pad_token null", nullptr, nullptr, nullptr, R"({"model_max_length": 512, "pad_token": null})", PAD_TOKEN},
  };
  for (const auto& c : cases) {
    TokenizerFiles files = valid_files();
    // Only nullptr keeps the valid text. An empty string is a non-null pointer, so the "config
    // empty" case really does replace the config with nothing.
    if (c.tokenizer) files.tokenizer_file = c.tokenizer;
    if (c.config) files.config_file = c.config;
    if (c.special_map) files.special_tokens_map_file = c.special_map;
    if (c.tokenizer_config) files.tokenizer_config_file = c.tokenizer_config;
    auto loaded = load_tokenizer(files);
    ASSERT_FALSE(loaded.ok()) << c.name;
    EXPECT_EQ(loaded.error().message, c.message) << c.name;
  }
}

// The limit is the smaller of model_max_length and 512, with fractions cut off and negative
// numbers raised to 0. So 127.9 gives 127, -5 gives 0, and 100000 gives 512. Numbers too large for
// 64 bits, such as 18446744073709551616, also end at 512 instead of wrapping round.
TEST(LoadTokenizer, MaxLengthFromModelMaxLength) {
  const std::pair<const char*, size_t> cases[] = {
      {"512", 512},  {"128", 128},   {"100000", 512}, {"-5", 0},
      {"1e30", 512}, {"127.9", 127}, {"0.5", 0},      {"18446744073709551616", 512},
      {"-1e30", 0},  {"1", 1},
  };
  for (const auto& [value, expected] : cases) {
    TokenizerFiles files = valid_files();
    // The value is spliced in without quotes so that JSON sees a number; a quoted one is rejected,
    // as the "model_max_length a string" case above shows.
    files.tokenizer_config_file = std::string(R"({"pad_token": "[PAD]", "model_max_length": )") + value + "}";
    auto loaded = load_ok(files);
    const auto& truncation = loaded.tokenizer.truncation();
    ASSERT_TRUE(truncation.has_value()) << value;
    EXPECT_EQ(truncation->max_length, expected) << value;
    EXPECT_EQ(truncation->stride, 0u);
    EXPECT_EQ(truncation->strategy, tok::TruncationStrategy::LongestFirst);
    EXPECT_EQ(truncation->direction, tok::Direction::Right);
  }
}

// A pad id that cannot be used falls back to 0 and is not an error, unlike a bad pad_token. Only a
// non-negative integer written without fraction or exponent counts, so 1.0 and 1e1 both give 0.
// Larger integers keep their low 32 bits: 4294967298 is 2^32 + 2 and gives 2. A config that is
// valid JSON but no object gives 0 too.
TEST(LoadTokenizer, PadIdFromConfig) {
  const std::pair<const char*, uint32_t> cases[] = {
      {R"({})", 0},
      {R"({"pad_token_id": 7})", 7},
      {R"({"pad_token_id": 1.0})", 0},
      {R"({"pad_token_id": -1})", 0},
      {R"({"pad_token_id": 1e1})", 0},
      {R"({"pad_token_id": "7"})", 0},
      {R"({"pad_token_id": null})", 0},
      {R"({"pad_token_id": 4294967298})", 2},            // low 32 bits
      {R"({"pad_token_id": 18446744073709551616})", 0},  // past 64 bits: read as a float
      {R"([7])", 0},
      {R"("pad_token_id")", 0},
  };
  for (const auto& [config, expected] : cases) {
    TokenizerFiles files = valid_files();
    files.config_file = config;
    auto loaded = load_ok(files);
    const auto& padding = loaded.tokenizer.padding();
    ASSERT_TRUE(padding.has_value()) << config;
    EXPECT_EQ(padding->pad_id, expected) << config;
    EXPECT_EQ(padding->pad_type_id, 0u);
    // The token's text comes from tokenizer_config.json, while its id comes from config.json.
    EXPECT_EQ(padding->pad_token, "[PAD]");
    EXPECT_EQ(padding->strategy, tok::PaddingStrategy::BatchLongest);
    EXPECT_EQ(padding->direction, tok::Direction::Right);
    EXPECT_FALSE(padding->pad_to_multiple_of.has_value());
  }
}

TEST(LoadTokenizer, OwnPaddingAndTruncationReplaceTheDefinitions) {
  // The fixture declares fixed padding to 16 and truncation at 4.
  TokenizerFiles files = valid_files();
  // Both values differ from the fixture's own, so the lengths below tell which settings are in
  // force. Truncation at 4 would shorten the second text, and fixed padding would make both rows
  // 16 long.
  files.config_file = R"({"pad_token_id": 5})";
  files.tokenizer_config_file = R"({"model_max_length": 9, "pad_token": "[PAD]"})";
  auto loaded = load_ok(files);
  auto batch = loaded.tokenizer.encode_batch({"a", "the cat sat on the"}, true);
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch->size(), 2u);
  const auto& shorter = (*batch)[0];
  ASSERT_EQ(shorter.ids.size(), 7u);  // [CLS] the cat sat [UNK] the [SEP]
  EXPECT_EQ((*batch)[1].ids.size(), 7u);
  // "a" becomes [CLS], 14, [SEP], and four pads bring it to the 7 ids of the longer text. The pads
  // carry id 5 from the config, with a mask of 0.
  EXPECT_EQ(shorter.ids, (std::vector<uint32_t>{2, 14, 3, 5, 5, 5, 5}));
  EXPECT_EQ(shorter.attention_mask, (std::vector<uint32_t>{1, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(shorter.type_ids, std::vector<uint32_t>(7, 0));
  EXPECT_EQ(std::vector<std::string>(shorter.tokens.begin() + 3, shorter.tokens.end()),
            std::vector<std::string>(4, "[PAD]"));

  // Twelve words with a limit of 9 leave room for seven words between [CLS] and [SEP]. The cut is
  // made on the right, so index 7 holds the seventh word, "the".
  auto long_text = loaded.tokenizer.encode("the cat sat the cat sat the cat sat the cat sat", true);
  ASSERT_TRUE(long_text.ok());
  ASSERT_EQ(long_text->ids.size(), 9u);
  EXPECT_EQ(long_text->tokens.front(), "[CLS]");
  EXPECT_EQ(long_text->tokens.back(), "[SEP]");
  EXPECT_EQ(long_text->tokens[7], "the");
}

TEST(LoadTokenizer, SpecialTokensFromTheMap) {
  TokenizerFiles files = valid_files();
  // Strings and objects with a "content" are added as special tokens. Lists, numbers, null and
  // booleans are passed over without an error, even when a list holds well-formed entries.
  files.special_tokens_map_file = R"({
    "mask_token": "[MASK]",
    "additional": {"content": "<extra>", "lstrip": true, "rstrip": false, "single_word": false, "normalized": false},
    "skipped_list": ["<a>", {"content": "<b>", "lstrip": false, "rstrip": false, "single_word": false, "normalized": false}],
    "skipped_number": 3, "skipped_null": null, "skipped_bool": true
  })";
  auto loaded = load_ok(files);
  const auto& ids = loaded.special_token_ids;
  // The result is keyed by the token's content, not by the key in the map. [MASK] keeps the id 4
  // it already had in the vocabulary, while <extra> is new and takes the next free id, 27.
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids.at("[MASK]"), 4u);
  EXPECT_EQ(ids.at("<extra>"), 27u);
  const auto& t = loaded.tokenizer;
  EXPECT_FALSE(t.token_to_id("<a>").has_value());
  EXPECT_FALSE(t.token_to_id("<b>").has_value());
  // [MASK] is now matched in normalized text and spelled as found there; <extra>
  // is matched raw and takes the spaces before it.
  auto e = t.encode("x [mask]  <extra>", true);
  ASSERT_TRUE(e.ok());
  // The id of "[mask]" is still 4 although its spelling differs, and the two spaces belong to the
  // <extra> token because of its lstrip flag.
  EXPECT_EQ(e->tokens, (std::vector<std::string>{"[CLS]", "[UNK]", "[mask]", "  <extra>", "[SEP]"}));
  EXPECT_EQ(e->ids, (std::vector<uint32_t>{2, 1, 4, 27, 3}));
}

TEST(LoadTokenizer, SpecialTokensAreAddedInKeyByteOrder) {
  TokenizerFiles files = valid_files();
  // "Z" (0x5A) sorts before "a" (0x61); both new tokens get ids in that order; a
  // later key with the same content overwrites the entry but not the id.
  files.special_tokens_map_file = R"({"a": "<second>", "Z": "<first>", "b": "<first>"})";
  auto loaded = load_ok(files);
  // Three keys but two distinct contents, so two entries remain.
  EXPECT_EQ(loaded.special_token_ids.size(), 2u);
  EXPECT_EQ(loaded.special_token_ids.at("<first>"), 27u);
  EXPECT_EQ(loaded.special_token_ids.at("<second>"), 28u);
}

// A map that parses but is no object loads without special tokens. That differs from a map that is
// not JSON at all, which fails the load.
TEST(LoadTokenizer, SpecialMapThatIsNotAnObjectAddsNothing) {
  for (const char* map : {R"(["[MASK]", "<new>"])", R"("<new>")", "null", "12"}) {
    TokenizerFiles files = valid_files();
    files.special_tokens_map_file = map;
    auto loaded = load_ok(files);
    EXPECT_TRUE(loaded.special_token_ids.empty()) << map;
    EXPECT_FALSE(loaded.tokenizer.token_to_id("<new>").has_value());
  }
}

TEST(LoadTokenizer, MalformedSpecialTokenObjectFailsConstruction) {
  // All of these parse as JSON, so the failure comes later, when a token is built: content missing
  // or not a string, lstrip missing or not a boolean, normalized missing, and an empty content.
  const char* maps[] = {
      R"({"t": {"lstrip": false, "rstrip": false, "single_word": false, "normalized": false}})",
      R"({"t": {"content": 5, "lstrip": false, "rstrip": false, "single_word": false, "normalized": false}})",
      R"({"t": {"content": "<x>", "rstrip": false, "single_word": false, "normalized": false}})",
      R"({"t": {"content": "<x>", "lstrip": "no", "rstrip": false, "single_word": false, "normalized": false}})",
      R"({"t": {"content": "<x>", "lstrip": false, "rstrip": false, "single_word": false}})",
      R"({"t": ""})",  // cannot be added, so it has no id
  };
  for (const char* map : maps) {
    TokenizerFiles files = valid_files();
    files.special_tokens_map_file = map;
    auto loaded = load_tokenizer(files);
    ASSERT_FALSE(loaded.ok()) << map;
    EXPECT_NE(loaded.error().message.find("special token"), std::string::npos) << loaded.error().message;
  }
  // "special" is treated more leniently than the flags above: it may be left out, as in the
  // earlier tests, and a value of the wrong type does not fail the load.
  TokenizerFiles files = valid_files();
  files.special_tokens_map_file =
      R"({"t": {"content": "<x>", "lstrip": false, "rstrip": false, "single_word": false, "normalized": false,
          "special": "maybe"}})";
  EXPECT_TRUE(load_tokenizer(files).ok()) << "a non-boolean \"special\" means true";
}

// A cache folder holding a snapshot of "owner/tok" with the given files; nothing
// else is reachable (the endpoint refuses connections).
class LoadTokenizerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("vesk-tokenizer-files-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The folder name can repeat from one run to the next, so anything left by an interrupted run
    // is removed before the new snapshot is laid out.
    std::filesystem::remove_all(root_);
    snapshot_ = root_ / "cache/models--owner--tok/snapshots/abc123";
    std::filesystem::create_directories(snapshot_);
    std::filesystem::create_directories(root_ / "cache/models--owner--tok/refs");
    // The ref file holds the name of the snapshot folder. This is how revision "main" of repo_
    // leads to snapshots/abc123, so the two names must agree.
    std::ofstream(root_ / "cache/models--owner--tok/refs/main") << "abc123";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void put(const char* name, const std::string& bytes) { std::ofstream(snapshot_ / name, std::ios::binary) << bytes; }
  hub::HubClient client() const {
    // With offline false, a file missing from the snapshot leads to a connection attempt, and its
    // failure is the error that the last test compares.
    return hub::HubClient::create((root_ / "cache").string(), false,
                                  {.endpoint = "http://127.0.0.1:1", .offline = false, .token = {}});
  }

  const hub::HubRepo repo_{"owner/tok", "main"};
  std::filesystem::path root_;
  std::filesystem::path snapshot_;
};

TEST_F(LoadTokenizerFiles, ReadsTheFourFilesWhole) {
  put("tokenizer.json", "T");
  // The explicit length keeps the NUL byte inside the string. A reader that stopped at NUL would
  // return only "C".
  put("config.json", std::string("C\0C", 3));
  put("special_tokens_map.json", "S");
  put("tokenizer_config.json", "TC");
  // None of these contents is valid JSON; this step only reads, and parsing is left to
  // load_tokenizer.
  auto files = load_tokenizer_files(client(), repo_);
  ASSERT_TRUE(files.ok()) << files.error().message;
  EXPECT_EQ(files->tokenizer_file, "T");
  EXPECT_EQ(files->config_file, std::string("C\0C", 3));
  EXPECT_EQ(files->special_tokens_map_file, "S");
  EXPECT_EQ(files->tokenizer_config_file, "TC");
}

TEST_F(LoadTokenizerFiles, FirstFailureInFileOrderIsPassedOnUnchanged) {
  put("tokenizer.json", "T");
  // config.json cannot be read (a folder) and special_tokens_map.json cannot be
  // fetched: the read error of the earlier file decides, naming the file.
  std::filesystem::create_directory(snapshot_ / "config.json");
  auto files = load_tokenizer_files(client(), repo_);
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().message,
            std::error_code(EISDIR, std::generic_category()).message() + ": " + (snapshot_ / "config.json").string());

  std::filesystem::remove(snapshot_ / "config.json");
  put("config.json", "C");
  // Fetching the missing file directly gives the reference message. load_tokenizer_files must
  // return the same one, without adding a prefix of its own.
  auto direct = client().fetch_file(repo_, "special_tokens_map.json");
  ASSERT_FALSE(direct.ok());
  files = load_tokenizer_files(client(), repo_);
  ASSERT_FALSE(files.ok());
  // The connection error names how long the attempt took ("after 2 ms"), which may differ between
  // the two attempts; everything else must be the same.
  EXPECT_EQ(without_elapsed(files.error().message), without_elapsed(direct.error().message));
}

}  // namespace
}  // namespace vesk
