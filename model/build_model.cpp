/*
 * Assembles a VeskModel from a model repository. The steps run in a fixed order: processor count,
 * model file and session, tokenizer, stopwords, and last the lookup tables derived from the
 * tokenizer. Each step returns at once on failure, so later files are not fetched after an earlier
 * one has failed.
 */
#include "model/build_model.h"

#include <string>
#include <utility>

#include "hub/hub_client.h"
#include "model/inference_session.h"
#include "model/processor_count.h"
#include "model/punctuation.h"
#include "model/stopwords.h"
#include "model/tokenizer_setup.h"

namespace vesk {

Result<VeskModel> build_model(const ModelOptions& options) {
  return build_model(options, hub::DEFAULT_ENDPOINT);
}

Result<VeskModel> build_model(const ModelOptions& options, const std::string& endpoint) {
  // Done before the client exists, so a failure here costs no download.
  auto threads = available_processors();
  if (!threads.ok()) return fail(threads.error().message);

  hub::HubClient client = hub::HubClient::create(options.cache_dir, options.show_download_progress, endpoint);
  const hub::HubRepo repo{MODEL_REPOSITORY, "main", hub::RepoKind::Model};

  auto model_path = client.fetch_file(repo, "model.onnx");
  // The message names only the file; the hub client's own error text is not passed on.
  if (!model_path.ok()) return fail("Failed to retrieve model file: model.onnx");
  auto session = InferenceSession::create(*model_path, *threads);
  if (!session.ok()) return fail(session.error().message);

  auto files = load_tokenizer_files(client, repo);
  if (!files.ok()) return fail(files.error().message);
  auto loaded = load_tokenizer(*files);
  if (!loaded.ok()) return fail(loaded.error().message);

  auto stopwords_path = client.fetch_file(repo, "stopwords.txt");
  if (!stopwords_path.ok()) return fail("Failed to retrieve model file: stopwords.txt");
  auto stopwords = read_stopwords(*stopwords_path);
  if (!stopwords.ok()) return fail(stopwords.error().message);

  std::vector<std::string> special_tokens;
  special_tokens.reserve(loaded->special_token_ids.size());
  // Only the token texts, the keys of this map, are kept; the ids are dropped.
  for (const auto& entry : loaded->special_token_ids) special_tokens.push_back(entry.first);

  std::unordered_map<uint32_t, std::string> token_by_id;
  auto vocabulary = loaded->tokenizer.get_vocab(true);
  token_by_id.reserve(vocabulary.size());
  // Inverts token-to-id into id-to-token. If two tokens share an id, the one visited last stays.
  for (auto& [token, id] : vocabulary) token_by_id.insert_or_assign(id, std::move(token));

  // The tokenizer is moved out here, so the vocabulary and the special tokens have to be read from
  // `loaded` before this point.
  return VeskModel{
      .tokenizer = std::move(loaded->tokenizer),
      .session = std::move(*session),
      .special_tokens = std::move(special_tokens),
      .punctuation = std::vector<std::string>(PUNCTUATION.begin(), PUNCTUATION.end()),
      .stopwords = std::move(*stopwords),
      .token_by_id = std::move(token_by_id),
      .stemmer = EnglishStemmer{},
      .alpha = options.alpha,
  };
}

}  // namespace vesk
