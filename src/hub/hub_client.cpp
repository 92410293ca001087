/*
 * Turns a repository file name into a local path, going to the network only when the cache has no
 * copy. create gathers settings, token, request headers and two HTTP agents into one Impl, which
 * fetch_file then uses for each call. On a miss, fetch_file gets commit id, etag and size from the
 * metadata, downloads the body to a temporary file, moves it to its blob name, links the snapshot
 * entry and records the revision. Each step relies on the one before it, and the first failure is
 * returned as the HubError.
 */
#include "hub/hub_client.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "hub/file_download.h"
#include "hub/file_metadata.h"
#include "hub/file_url.h"
#include "hub/http_agent.h"
#include "hub/hub_errors.h"
#include "hub/model_cache.h"
#include "hub/path_value.h"
#include "hub/progress_display.h"
#include "hub/token_lookup.h"
#include "hub/user_agent.h"

namespace vesk::hub {

namespace {

// A token that would break the header line it is sent in counts as no token.
bool is_header_safe(std::string_view token) {
  // Read as unsigned so that bytes from 0x80 up pass; as a signed char they would be negative and
  // fail the control test.
  for (unsigned char c : token) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// `folder` made absolute against the working directory, for messages; as given when that fails.
std::string absolute_folder(const std::string& folder) {
  std::error_code error;
  std::filesystem::path path = std::filesystem::absolute(folder.empty() ? "." : folder, error);
  return error ? folder : path.lexically_normal().string();
}

}  // namespace

struct HubClient::Impl {
  std::string endpoint;
  bool offline;
  ModelCache cache;
  std::optional<std::string> token;
  bool show_progress;
  std::vector<HttpHeader> headers;
  SteadyClock clock;
  HttpAgent download_agent;
  // Members are initialised in declaration order, and this one moves from transport, so it has to
  // stay after clock and download_agent, which copy from it.
  HttpAgent metadata_agent;

  Impl(const std::string& cache_dir, bool progress, HubSettings settings, HttpAgentOptions transport)
      : endpoint(std::move(settings.endpoint)),
        offline(settings.offline),
        cache(cache_dir),
        show_progress(progress),
        clock(transport.clock),
        download_agent(true, transport),
        metadata_agent(false, std::move(transport)) {
    // A folder cut at a zero byte would name another one: no token file is read for it.
    const bool usable = cache_dir.find('\0') == std::string::npos;
    // A token in the settings wins and the file is then not read. If that token is dropped by the
    // next check, the file is not tried in its place and requests go out without Authorization.
    token = settings.token ? std::move(settings.token) : usable ? read_token(cache_dir) : std::nullopt;
    if (token && !is_header_safe(*token)) token.reset();
    headers.push_back({"User-Agent", std::string(USER_AGENT)});
    if (token) headers.push_back({"Authorization", "Bearer " + *token});
  }
};

HubClient::HubClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HubClient::HubClient(HubClient&&) noexcept = default;
HubClient& HubClient::operator=(HubClient&&) noexcept = default;
// Defined here, like the moves, because unique_ptr needs the complete Impl to delete it. A
// moved-from client has a null impl_, so it may only be assigned to or destroyed.
HubClient::~HubClient() = default;

HubClient HubClient::create(const std::string& cache_dir, bool show_progress, HubSettings settings,
                            HttpAgentOptions transport) {
  while (settings.endpoint.size() > 1 && settings.endpoint.back() == '/') settings.endpoint.pop_back();
  return HubClient(std::make_unique<Impl>(cache_dir, show_progress, std::move(settings), std::move(transport)));
}

Result<std::string, HubError> HubClient::fetch_file(const HubRepo& repo, std::string_view filename) const {
  // The method is const, but that covers only the pointer: the agents and clock behind it are
  // reached as mutable objects.
  Impl& impl = *impl_;
  const ModelCache& cache = impl.cache;
  if (cache.root().find('\0') != std::string::npos) return fail_with(invalid_cache_folder(cache.root()));
  if (!is_safe_path_value(filename)) return fail_with(invalid_file_name(filename));
  if (!is_safe_path_value(repo.revision)) return fail_with(invalid_revision(repo.revision));
  // Asked before the offline test, so cached files are still served offline.
  if (auto cached = cache.lookup_cached(repo, filename)) return *cached;
  if (impl.offline) return fail_with(not_cached_offline(filename, absolute_folder(cache.root())));

  std::string url = file_url(impl.endpoint, repo, filename);
  auto meta = fetch_metadata(impl.metadata_agent, impl.download_agent, url, impl.headers);
  if (!meta) return forward_error(std::move(meta));
  // Commit id and etag come from the server and become path names below, so they pass the same
  // rule as the caller's names.
  if (!is_safe_path_value(meta->commit_id)) return fail_with(header_invalid("x-repo-commit"));
  if (!is_safe_path_value(meta->etag)) return fail_with(header_invalid(meta->etag_header));

  std::string blob = cache.blob_file(repo, meta->etag);
  // Another file already under this etag with another size: placing this one there would
  // change what that file's snapshot entry reads.
  if (struct stat present; ::stat(blob.c_str(), &present) == 0 && S_ISREG(present.st_mode) &&
                           static_cast<std::uint64_t>(present.st_size) != meta->size) {
    return fail_with(
        blob_size_mismatch(meta->etag_header, blob, static_cast<std::uint64_t>(present.st_size), filename, meta->size));
  }
  // An etag may itself hold "/", so the folder is cut from the finished path instead of being
  // taken as "blobs".
  std::string blobs_folder = blob.substr(0, blob.rfind('/'));
  if (auto made = create_folders(blobs_folder); !made) return forward_error(std::move(made));

  std::unique_ptr<ProgressDisplay> display;
  if (impl.show_progress) display = std::make_unique<ProgressDisplay>(meta->size, std::string(filename), impl.clock);
  auto temp = download_to_temp(impl.download_agent, cache, url, impl.headers, meta->size, display.get());
  if (!temp) return forward_error(std::move(temp));

  if (auto stored = cache.store_blob(*temp, blob); !stored) return forward_error(std::move(stored));
  if (auto linked = cache.link_snapshot_entry(repo, meta->commit_id, filename, blob); !linked) {
    return forward_error(std::move(linked));
  }
  // Comes last because lookup_cached starts from the ref: a failure in an earlier step leaves the
  // ref as it was.
  if (auto recorded = cache.record_revision(repo, meta->commit_id); !recorded) {
    return forward_error(std::move(recorded));
  }
  return cache.snapshot_entry(repo, meta->commit_id, filename);
}

}  // namespace vesk::hub
