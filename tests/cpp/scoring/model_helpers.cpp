/*
 * Builds the models the scoring tests share and keeps them for the life of the process. Tiny
 * models are cached per alpha under a lock and the real one is tried once, so tests pay for a
 * build only on first use and may hold the returned reference or pointer. A failed build is
 * recorded as a test failure; after that the tiny model aborts, while the real one stays null.
 */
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

#include "cranfield.h"
#include "model/build_model.h"
#include "offline_model.h"

// ONNX Runtime keeps one small allocation of its environment setup for good, even
// once the environment is released; it is not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so.1\n"; }

namespace vesk::testing {
namespace {

std::unique_ptr<VeskModel> build_from(const std::string& repo_dir, float alpha) {
  auto model = support::build_offline_model(repo_dir, alpha);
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
  // Held during the build as well, so two threads asking for the same alpha cannot both build it.
  std::lock_guard<std::mutex> lock(mutex);
  // The key is the exact float, and a new key starts with a null pointer, which is what triggers
  // the build.
  auto& slot = models[alpha];
  if (!slot) slot = build_from(support::tiny_repository(), alpha);
  if (!slot) std::abort();
  return *slot;
}

const VeskModel* real_model() {
  static std::once_flag once;
  static std::unique_ptr<VeskModel> model;
  std::call_once(once, [] {
    const std::string repo = support::real_repository();
    // The pointer stays null if the file is absent or the build fails, and call_once does not try
    // again after either.
    if (std::filesystem::exists(repo + "/model.onnx")) model = build_from(repo, 0.5f);
  });
  return model.get();
}

std::map<uint32_t, float> entries(const SparseEmbedding& embedding) {
  EXPECT_EQ(embedding.indices.size(), embedding.values.size());
  std::map<uint32_t, float> out;
  // Both bounds are needed, because the EXPECT above reports lists of different lengths but does
  // not stop the function.
  for (size_t k = 0; k < embedding.indices.size() && k < embedding.values.size(); ++k) {
    EXPECT_TRUE(out.emplace(embedding.indices[k], embedding.values[k]).second)
        << "index " << embedding.indices[k] << " twice";
  }
  return out;
}

std::vector<std::string> cranfield_documents(size_t count) { return support::cranfield_documents(count); }

}  // namespace vesk::testing
