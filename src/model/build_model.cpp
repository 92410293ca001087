#include "model/build_model.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>

#include "base/processor_count.h"
#include "hub/hub_client.h"
#include "model/inference_session.h"
#include "model/punctuation.h"
#include "model/stopwords.h"
#include "model/tokenizer_setup.h"

namespace vesk {
namespace {

// Bytes of bookkeeping per vocabulary entry beside its text (hash node, string header).
constexpr uint64_t VOCABULARY_ENTRY_OVERHEAD = 64;

// The fixed message of a file that could not be retrieved, with the hub client's error
// as its cause.
Failure<Error> retrieval_failure(const char* filename, const hub::HubError& error) {
  return fail(std::string("Failed to retrieve model file: ") + filename, Error{error.message});
}

}  // namespace

Result<VeskModel> build_model(const ModelOptions& options) {
  return build_model(options, hub::HubSettings::from_environment());
}

Result<VeskModel> build_model(const ModelOptions& options, const hub::HubSettings& settings) {
  int threads = static_cast<int>(std::min<uint32_t>(options.threads, std::numeric_limits<int>::max()));
  if (threads == 0) {
    auto available = base::available_processors();
    if (!available.ok()) return forward_error(std::move(available));
    threads = *available;
  }

  hub::HubClient client = hub::HubClient::create(options.cache_dir, options.show_download_progress, settings);
  const hub::HubRepo repo{MODEL_REPOSITORY, "main"};

  auto model_path = client.fetch_file(repo, "model.onnx");
  if (!model_path.ok()) return retrieval_failure("model.onnx", model_path.error());
  auto session = InferenceSession::create(*model_path, threads);
  if (!session.ok()) return forward_error(std::move(session));

  auto files = load_tokenizer_files(client, repo);
  if (!files.ok()) return forward_error(std::move(files));
  auto loaded = load_tokenizer(*files);
  if (!loaded.ok()) return forward_error(std::move(loaded));

  auto stopwords_path = client.fetch_file(repo, "stopwords.txt");
  if (!stopwords_path.ok()) return retrieval_failure("stopwords.txt", stopwords_path.error());
  auto stopwords = read_stopwords(*stopwords_path);
  if (!stopwords.ok()) return forward_error(std::move(stopwords));

  std::vector<std::string> special_tokens;
  special_tokens.reserve(loaded->special_token_ids.size());
  for (const auto& entry : loaded->special_token_ids) special_tokens.push_back(entry.first);

  // The session keeps the weights in memory: the file's size stands for them; each
  // vocabulary entry is held by the tokenizer with its nodes (by string and by id).
  std::error_code size_error;
  const uintmax_t model_bytes = std::filesystem::file_size(*model_path, size_error);
  uint64_t footprint = size_error ? 0 : static_cast<uint64_t>(model_bytes);
  for (const auto& [token, id] : loaded->tokenizer.get_vocab(true)) {
    footprint += token.size() + VOCABULARY_ENTRY_OVERHEAD;
  }

  return VeskModel{
      .tokenizer = std::move(loaded->tokenizer),
      .session = std::move(*session),
      .special_tokens = std::move(special_tokens),
      .punctuation = std::vector<std::string>(PUNCTUATION.begin(), PUNCTUATION.end()),
      .stopwords = std::move(*stopwords),
      .stemmer = EnglishStemmer{},
      .alpha = options.alpha,
      .footprint_bytes = footprint,
  };
}

}  // namespace vesk
