// Models built offline from a repository folder, for tests and benchmarks.
#pragma once

#include <string>

#include "vesk/result.h"
#include "model/vesk_model.h"

namespace vesk::support {

// A Hub endpoint nothing listens on: construction must not need the network.
inline constexpr const char* UNREACHABLE_ENDPOINT = "http://127.0.0.1:9";

// The source tree's folders of the tiny fixture and of the built real repository.
std::string tiny_repository();
std::string real_repository();

// Lays `repo_dir` into `cache_dir` with tools/lay_cache.py; `arguments` are passed
// on to the script (e.g. "--skip stopwords.txt"). False when the script fails.
bool lay_cache(const std::string& repo_dir, const std::string& cache_dir, const std::string& arguments = "");

// Lays `repo_dir` into a temporary cache, builds the model against
// UNREACHABLE_ENDPOINT and removes the cache again (the model keeps nothing open).
Result<VeskModel> build_offline_model(const std::string& repo_dir, float alpha = 0.5f);

}  // namespace vesk::support
