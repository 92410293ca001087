#include "model_helpers.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "model/build_model.h"

// ONNX Runtime keeps one small allocation of its environment setup for good, even
// once the environment is released; it is not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so.1\n"; }

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;

// A cache directory with `repo_dir` laid into it, removed at process exit.
std::string laid_cache(const std::string& repo_dir) {
  static std::vector<std::string> made;
  static const bool cleanup_registered = [] {
    std::atexit([] {
      for (const auto& dir : made) fs::remove_all(dir);
    });
    return true;
  }();
  (void)cleanup_registered;
  std::string pattern = (fs::temp_directory_path() / "vesk_scoring_cache_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return "";
  made.push_back(pattern);
  const std::string command = "python3 '" + std::string(VESK_SOURCE_DIR) + "/scripts/lay_cache.py' '" + repo_dir +
                              "' '" + pattern + "' >/dev/null";
  if (std::system(command.c_str()) != 0) return "";
  return pattern;
}

std::unique_ptr<VeskModel> build_from(const std::string& repo_dir, float alpha) {
  const std::string cache = laid_cache(repo_dir);
  if (cache.empty()) {
    ADD_FAILURE() << "could not lay a cache for " << repo_dir;
    return nullptr;
  }
  ModelOptions options;
  options.cache_dir = cache;
  options.alpha = alpha;
  options.show_download_progress = false;
  auto model = build_model(options, UNREACHABLE_ENDPOINT);
  if (!model.ok()) {
    ADD_FAILURE() << "build_model(" << repo_dir << "): " << model.error().message;
    return nullptr;
  }
  return std::make_unique<VeskModel>(std::move(*model));
}

}  // namespace

const VeskModel& tiny_model(float alpha) {
  static std::mutex mutex;
  static std::map<float, std::unique_ptr<VeskModel>> models;
  std::lock_guard<std::mutex> lock(mutex);
  auto& slot = models[alpha];
  if (!slot) slot = build_from(std::string(VESK_SOURCE_DIR) + "/tests/fixtures/tiny_model", alpha);
  if (!slot) std::abort();
  return *slot;
}

const VeskModel* real_model() {
  static std::once_flag once;
  static std::unique_ptr<VeskModel> model;
  std::call_once(once, [] {
    const std::string repo = std::string(VESK_SOURCE_DIR) + "/.models/wordscore_encoder";
    if (fs::exists(repo + "/model.onnx")) model = build_from(repo, 0.5f);
  });
  return model.get();
}

std::map<uint32_t, float> entries(const SparseEmbedding& embedding) {
  EXPECT_EQ(embedding.indices.size(), embedding.values.size());
  std::map<uint32_t, float> out;
  for (size_t k = 0; k < embedding.indices.size() && k < embedding.values.size(); ++k) {
    EXPECT_TRUE(out.emplace(embedding.indices[k], embedding.values[k]).second)
        << "index " << embedding.indices[k] << " twice";
  }
  return out;
}

std::vector<std::string> cranfield_documents(size_t count) {
  std::ifstream in("/work/shared/data/cranfield/cran.all.1400");
  std::vector<std::string> documents;
  std::string line;
  std::string text;
  bool have = false;
  bool in_text = false;
  while (documents.size() < count && std::getline(in, line)) {
    if (line.rfind(".I ", 0) == 0) {
      if (have) documents.push_back(text);
      have = true;
      text.clear();
      in_text = false;
    } else if (line == ".W") {
      in_text = true;
    } else if (line.size() == 2 && line[0] == '.') {
      in_text = false;
    } else if (in_text) {
      text += (text.empty() ? "" : " ") + line;
    }
  }
  if (have && documents.size() < count) documents.push_back(text);
  return documents;
}

}  // namespace vesk::testing
