/*
 * Builds a model from a local repository folder by laying it into a temporary cache, then running
 * the normal build with an endpoint that cannot be reached. The cache lives only for the duration
 * of the build.
 */
#include "offline_model.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

#include "model/build_model.h"

namespace vesk::support {

std::string tiny_repository() { return std::string(VESK_SOURCE_DIR) + "/tests/fixtures/tiny_model"; }
std::string real_repository() { return std::string(VESK_SOURCE_DIR) + "/.models/wordscore_encoder"; }

bool lay_cache(const std::string& repo_dir, const std::string& cache_dir, const std::string& arguments) {
  // The paths are quoted for the shell, but arguments is not, so it can hold several options.
  const std::string command = "python3 '" + std::string(VESK_SOURCE_DIR) + "/tools/lay_cache.py' '" + repo_dir + "' '" +
                              cache_dir + "' " + arguments + " >/dev/null";
  return std::system(command.c_str()) == 0;
}

Result<VeskModel> build_offline_model(const std::string& repo_dir, float alpha) {
  std::string cache = (std::filesystem::temp_directory_path() / "vesk_offline_model_XXXXXX").string();
  // mkdtemp replaces the X characters in place, so cache holds the real folder name afterwards.
  if (mkdtemp(cache.data()) == nullptr) return fail("cannot make a temporary cache directory");
  if (!lay_cache(repo_dir, cache)) {
    std::filesystem::remove_all(cache);
    return fail("cannot lay " + repo_dir + " into a cache");
  }
  ModelOptions options;
  options.cache_dir = cache;
  options.alpha = alpha;
  options.show_download_progress = false;
  auto model = build_model(options, hub::HubSettings{.endpoint = UNREACHABLE_ENDPOINT, .offline = false, .token = {}});
  std::error_code ignored;
  // The error code keeps a failed cleanup from throwing away the built model.
  std::filesystem::remove_all(cache, ignored);
  return model;
}

}  // namespace vesk::support
