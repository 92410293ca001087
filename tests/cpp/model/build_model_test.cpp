/*
 * Exercises build_model end to end on cache directories laid out from a tiny repository, with an
 * endpoint that cannot be reached, so a file missing from the cache turns into an error rather
 * than a download. The fixture owns one temporary folder per test; cache_of fills a numbered cache
 * inside it and build runs the builder on that. The tests cover the finished model's contents,
 * which error surfaces and with what cause when files are missing, the messages for damaged cache
 * entries, and the threads a second model adds.
 */
#include "model/build_model.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/processor_count.h"
#include "hub/hub_client.h"
#include "model/punctuation.h"
#include "model/stopwords.h"
#include "model/tokenizer_setup.h"
#include "offline_model.h"
#include "thread_count.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

constexpr const char* UNREACHABLE = support::UNREACHABLE_ENDPOINT;
const std::string TINY_REPO = support::tiny_repository();

// The transport's text names the time a connection attempt took; that may differ.
std::string without_timings(std::string message) {
  for (size_t at = message.find("after "); at != std::string::npos; at = message.find("after ", at + 1)) {
    size_t end = at + 6;
    while (end < message.size() && message[end] >= '0' && message[end] <= '9') ++end;
    // At least one digit must stand between "after " and " ms": "after 12 ms" becomes "after N
    // ms", while "after all" stays as it is. Both sides of a comparison go through this, so
    // differing times compare equal.
    if (end > at + 6 && message.compare(end, 3, " ms") == 0) message.replace(at + 6, end - at - 6, "N");
  }
  return message;
}

using support::thread_count;

// A fresh temporary directory per test, removed afterwards.
class BuildModel : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vesk_build_model_XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so pattern holds the real
    // path once the call has succeeded.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Lays `repo` into a new cache; `arguments` go to the script (e.g. "--skip f").
  std::string cache_of(const std::string& repo, const std::string& arguments = "") {
    // The counter gives each call its own folder, cache1, then cache2, so a test can lay several
    // caches without files of an earlier one leaking in.
    const std::string cache = (dir_ / ("cache" + std::to_string(++caches_))).string();
    EXPECT_TRUE(support::lay_cache(repo, cache, arguments)) << repo << " " << arguments;
    return cache;
  }
  Result<VeskModel> build(const std::string& cache, float alpha = 0.5f) {
    ModelOptions options;
    options.cache_dir = cache;
    options.alpha = alpha;
    options.show_download_progress = false;
    // With offline left false, a file absent from the cache leads to a connection attempt that
    // fails; offline mode is set up separately by the test that needs it.
    return build_model(options, hub::HubSettings{.endpoint = UNREACHABLE, .offline = false, .token = {}});
  }

  fs::path dir_;
  int caches_ = 0;
};

TEST_F(BuildModel, BuildsTheTinyModelOffline) {
  auto model = build(cache_of(TINY_REPO));
  ASSERT_TRUE(model.ok()) << model.error().message;

  EXPECT_EQ(std::set<std::string>(model->special_tokens.begin(), model->special_tokens.end()),
            (std::set<std::string>{"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"}));
  // The set above ignores order but would also hide duplicates, which is why the size is checked
  // as well.
  EXPECT_EQ(model->special_tokens.size(), 5u);
  EXPECT_EQ(model->punctuation, std::vector<std::string>(PUNCTUATION.begin(), PUNCTUATION.end()));
  EXPECT_EQ(model->stopwords, (std::vector<std::string>{"the", "a", "of", "is", "and", "in", "to"}));
  EXPECT_EQ(model->alpha, 0.5f);

  for (const auto& [token, id] : model->tokenizer.get_vocab(true)) EXPECT_EQ(model->tokenizer.id_to_token(id), token);
  EXPECT_EQ(model->tokenizer.id_to_token(*model->tokenizer.token_to_id("##ning")), "##ning");

  bool has_attention = false;
  for (const auto& output : model->session.outputs()) has_attention = has_attention || output.name == "attention_6";
  EXPECT_TRUE(has_attention);
}

TEST_F(BuildModel, StoresAlphaUnchanged) {
  const std::string cache = cache_of(TINY_REPO);
  for (float alpha : {0.0f, -2.5f, 1.0f}) {
    auto model = build(cache, alpha);
    ASSERT_TRUE(model.ok());
    EXPECT_EQ(model->alpha, alpha);
  }
  // NaN compares unequal to itself, so it needs isnan instead of a place in the loop above.
  auto nan_model = build(cache, NAN);
  ASSERT_TRUE(nan_model.ok());
  EXPECT_TRUE(std::isnan(nan_model->alpha));
}

TEST_F(BuildModel, FailsWithTheMessageOfTheFirstMissingFile) {
  struct Case {
    const char* skip;
    std::string message;  // "" = the hub client's own message for config.json
  };
  // The combined skips fix the order of precedence: a missing model.onnx is reported before
  // stopwords.txt, and a missing config.json before stopwords.txt, special_tokens_map.json and
  // tokenizer_config.json.
  const std::vector<Case> cases = {
      {"model.onnx", "Failed to retrieve model file: model.onnx"},
      {"model.onnx,stopwords.txt", "Failed to retrieve model file: model.onnx"},
      {"stopwords.txt", "Failed to retrieve model file: stopwords.txt"},
      {"config.json,stopwords.txt", ""},
      {"config.json,special_tokens_map.json,tokenizer_config.json", ""},
  };
  for (const auto& c : cases) {
    const std::string cache = cache_of(TINY_REPO, std::string("--skip ") + c.skip);
    auto model = build(cache);
    ASSERT_FALSE(model.ok()) << c.skip;
    std::string expected = c.message;
    // The expected text comes from the hub client itself, asked for the same file in the same
    // cache, so build_model must pass that error on unwrapped and the test need not spell out its
    // wording.
    if (expected.empty()) {
      auto client = hub::HubClient::create(cache, false, {.endpoint = UNREACHABLE, .offline = false, .token = {}});
      auto fetched = client.fetch_file(hub::HubRepo{MODEL_REPOSITORY, "main"}, "config.json");
      ASSERT_FALSE(fetched.ok());
      expected = fetched.error().message;
      // If the client's own text carried the wrapper's words, the equality below could not tell a
      // wrapped error from a bare one.
      EXPECT_EQ(expected.find("Failed to retrieve"), std::string::npos);
    }
    EXPECT_EQ(without_timings(model.error().message), without_timings(expected)) << "skipping " << c.skip;
  }
}

TEST_F(BuildModel, RetrievalFailuresCarryTheHubErrorAsCause) {
  ModelOptions options;
  options.show_download_progress = false;
  hub::HubSettings offline;
  offline.endpoint = UNREACHABLE;
  offline.offline = true;
  struct Case {
    const char* skip;
    hub::HubSettings settings;
    std::string message;
    std::string cause_prefix;  // "" = no cause
  };
  hub::HubSettings online;
  online.endpoint = UNREACHABLE;
  // model.onnx appears twice because the cause depends on the settings: a failed request when
  // online, the offline refusal otherwise. For config.json the hub error is itself the top-level
  // message, so it has no cause.
  const std::vector<Case> cases = {
      {"model.onnx", online, "Failed to retrieve model file: model.onnx", "request error: "},
      {"model.onnx", offline, "Failed to retrieve model file: model.onnx",
       "File model.onnx is not cached and offline mode is on (HF_HUB_OFFLINE)"},
      {"stopwords.txt", offline, "Failed to retrieve model file: stopwords.txt",
       "File stopwords.txt is not cached and offline mode is on (HF_HUB_OFFLINE)"},
      {"config.json", offline, "File config.json is not cached and offline mode is on (HF_HUB_OFFLINE)", ""},
  };
  for (const auto& c : cases) {
    options.cache_dir = cache_of(TINY_REPO, std::string("--skip ") + c.skip);
    auto model = build_model(options, c.settings);
    ASSERT_FALSE(model.ok()) << c.skip;
    // The hub client's offline message goes on to name the cache folder.
    if (std::string_view(c.message).starts_with("File ")) {
      EXPECT_TRUE(model.error().message.starts_with(c.message + ": the cache folder ")) << model.error().message;
    } else {
      EXPECT_EQ(model.error().message, c.message);
    }
    if (c.cause_prefix.empty()) {
      EXPECT_EQ(model.error().cause, nullptr) << c.skip;
    } else {
      ASSERT_NE(model.error().cause, nullptr) << c.skip;
      EXPECT_TRUE(model.error().cause->message.starts_with(c.cause_prefix)) << model.error().cause->message;
    }
  }
  // Offline with everything cached builds the model.
  options.cache_dir = cache_of(TINY_REPO);
  auto model = build_model(options, offline);
  ASSERT_TRUE(model.ok()) << model.error().message;
}

TEST_F(BuildModel, InvalidModelFileFailsTheSession) {
  const fs::path repo = dir_ / "repo";
  fs::copy(TINY_REPO, repo);
  std::ofstream(repo / "model.onnx", std::ios::trunc) << "not an onnx model";
  auto model = build(cache_of(repo.string()));
  ASSERT_FALSE(model.ok());
  EXPECT_EQ(model.error().message.rfind("Failed to create ONNX Runtime session: ", 0), 0u) << model.error().message;
}

// A cached file replaced by something else fails the construction at once (no wait
// on a FIFO, no endless read of a device), with a message naming the cached path.
TEST_F(BuildModel, ABrokenCachedFileFailsAtOnceNamingIt) {
  enum class Kind { Folder, Fifo, Device, Oversized };
  const std::string cache = cache_of(TINY_REPO);
  auto client = hub::HubClient::create(cache, false, {.endpoint = UNREACHABLE, .offline = false, .token = {}});
  const hub::HubRepo repo{MODEL_REPOSITORY, "main"};
  struct Case {
    const char* file;
    Kind kind;
    std::string message;  // "{}" stands for the cached path
  };
  const std::vector<Case> cases = {
      {"model.onnx", Kind::Folder, "Model file is not a regular file: {}"},
      {"model.onnx", Kind::Fifo, "Model file is not a regular file: {}"},
      {"config.json", Kind::Folder, "Is a directory: {}"},
      {"config.json", Kind::Fifo, "Not a regular file: {}"},
      {"special_tokens_map.json", Kind::Device, "Not a regular file: {}"},
      {"tokenizer_config.json", Kind::Oversized, "File is larger than 16 MiB: {}"},
      {"tokenizer.json", Kind::Oversized, "File is larger than 64 MiB: {}"},
      {"stopwords.txt", Kind::Folder, "Failed to open stopword file {}: Is a directory (os error 21)"},
      {"stopwords.txt", Kind::Fifo, "Failed to open stopword file {}: Not a regular file"},
      {"stopwords.txt", Kind::Device, "Failed to open stopword file {}: Not a regular file"},
      {"stopwords.txt", Kind::Oversized, "Stopword file {} is larger than 4 MiB"},
  };
  // Each round swaps one cached entry for a broken one, builds, and restores the entry, so one
  // cache serves all cases and a single file is broken at a time.
  for (const Case& c : cases) {
    auto fetched = client.fetch_file(repo, c.file);
    ASSERT_TRUE(fetched.ok()) << c.file;
    const std::string entry = *fetched;
    // The cache entry is a symbolic link; its target is read before the removal because it is
    // needed to recreate the link afterwards.
    const fs::path link = fs::read_symlink(entry);
    fs::remove(entry);
    switch (c.kind) {
      case Kind::Folder:
        fs::create_directory(entry);
        break;
      case Kind::Fifo:
        ASSERT_EQ(mkfifo(entry.c_str(), 0600), 0);
        break;
      case Kind::Device:
        // The link resolves to a character device that never reaches an end, so a builder that
        // read it without a type check would not return.
        fs::create_symlink("/dev/zero", entry);
        break;
      case Kind::Oversized: {
        // Picks the limit that applies to this file, so that bound + 1 below is the smallest size
        // that must be refused. For the 4 MiB limit on stopwords.txt that is 4194305 bytes.
        const uint64_t bound = std::string(c.file) == "tokenizer.json"  ? MAX_TOKENIZER_FILE_BYTES
                               : std::string(c.file) == "stopwords.txt" ? MAX_STOPWORDS_FILE_BYTES
                                                                        : MAX_COMPANION_FILE_BYTES;
        std::ofstream(entry) << "x";
        fs::resize_file(entry, bound + 1);
        break;
      }
    }
    auto model = build(cache);
    // remove_all takes away a folder, FIFO, link or plain file alike, and removes the /dev/zero
    // link without following it. Restoring comes before the assertions, which may leave the test
    // early.
    fs::remove_all(entry);
    fs::create_symlink(link, entry);
    ASSERT_FALSE(model.ok()) << c.file;
    std::string expected = c.message;
    expected.replace(expected.find("{}"), 2, entry);
    EXPECT_EQ(model.error().message, expected) << c.file;
  }
  EXPECT_TRUE(build(cache).ok());
}

TEST_F(BuildModel, ModelsShareOneEnvironmentAndGetTheAvailableThreads) {
  const std::string cache = cache_of(TINY_REPO);
  auto first = build(cache);
  ASSERT_TRUE(first.ok());
  // Taken while the first model is alive, so threads that came with it or with the shared
  // environment are already in the baseline.
  const int baseline = thread_count();
  auto second = build(cache);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(first->session.handle(), second->session.handle());

  // The second model's pool: the calling thread plus available_processors() - 1.
  auto processors = base::available_processors();
  ASSERT_TRUE(processors.ok());
  // With 8 processors the count must grow by exactly 7, because the calling thread serves as the
  // eighth; any further thread would break the equality.
  EXPECT_EQ(thread_count() - baseline, *processors - 1);
}

TEST_F(BuildModel, BuildsTheRealRepositoryOffline) {
  const std::string repo = support::real_repository();
  if (!fs::exists(repo + "/model.onnx")) GTEST_SKIP() << "real model repository not built";
  auto model = build(cache_of(repo));
  ASSERT_TRUE(model.ok()) << model.error().message;
  EXPECT_FALSE(model->stopwords.empty());
  EXPECT_GT(model->tokenizer.get_vocab(true).size(), 1000u);
  EXPECT_EQ(model->tokenizer.id_to_token(*model->tokenizer.token_to_id("[CLS]")), "[CLS]");
}

}  // namespace
}  // namespace vesk
