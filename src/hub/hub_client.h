// HubClient: one repository file as a local path, from the cache or downloaded.
//
// Thread-safety: a HubClient is used from one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "hub/http_agent.h"
#include "hub/hub_errors.h"
#include "hub/hub_repo.h"
#include "hub/hub_settings.h"
#include "vesk/result.h"

namespace vesk::hub {

class HubClient {
 public:
  // Takes the token of `settings`, else reads the optional token file beside
  // cache_dir, and prepares the request headers and HTTP agents (made with
  // `transport`, whose clock also drives the progress display). Does no network I/O
  // and never fails.
  static HubClient create(const std::string& cache_dir, bool show_progress, HubSettings settings,
                          HttpAgentOptions transport = {});

  HubClient(HubClient&&) noexcept;
  HubClient& operator=(HubClient&&) noexcept;
  ~HubClient();

  // Returns <cache>/<repo folder>/snapshots/<commit>/<filename> for a file that is
  // cached (no request sent), or downloads it into the cache first. A cache folder
  // holding a zero byte, or a file name or revision that is not a safe path value
  // (is_safe_path_value), fails with InvalidName before anything else; offline, a file
  // that is not cached fails with NotCached (naming the folder) and nothing is sent. A
  // blob already cached under the announced etag with a size other than the announced
  // one fails with HeaderInvalid before the download.
  Result<std::string, HubError> fetch_file(const HubRepo& repo, std::string_view filename) const;

  struct Impl;

 private:
  explicit HubClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::hub
