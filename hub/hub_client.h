// HubClient: one repository file as a local path, from the cache or downloaded.
//
// Thread-safety: a HubClient is used from one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "hub/hub_error.h"
#include "hub/hub_repo.h"
#include "vesk/result.h"

namespace vesk::hub {

// Base URL of the public Hub, without trailing slash.
extern const char* const DEFAULT_ENDPOINT;

class HubClient {
 public:
  // Reads the optional token file beside cache_dir and prepares the request headers
  // and HTTP agents. Does no network I/O and never fails. `endpoint` exists for tests
  // against a local server; the system always uses DEFAULT_ENDPOINT.
  static HubClient create(std::string cache_dir, bool show_progress,
                          std::string endpoint = DEFAULT_ENDPOINT);

  HubClient(HubClient&&) noexcept;
  HubClient& operator=(HubClient&&) noexcept;
  ~HubClient();

  // Returns <cache>/<repo folder>/snapshots/<commit>/<filename> for a file that is
  // cached (no request sent), or downloads it into the cache first.
  Result<std::string, HubError> fetch_file(const HubRepo& repo, std::string_view filename) const;

  struct Impl;

 private:
  explicit HubClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::hub
