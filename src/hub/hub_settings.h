// HubSettings: where the hub client sends its requests, whether it may use the network
// at all, and the access token given by the environment.
//
// Thread-safety: plain value type. from_environment reads the process environment:
// call it while no other thread changes the environment.
#pragma once

#include <optional>
#include <string>

namespace vesk::hub {

// Base URL of the public Hub, without trailing slash.
extern const char* const DEFAULT_ENDPOINT;
// The cache folder when neither the caller nor the environment names one.
extern const char* const DEFAULT_CACHE_DIR;

struct HubSettings {
  // Base URL that every request is sent to; trailing slashes are dropped.
  std::string endpoint = DEFAULT_ENDPOINT;
  // Cached files only: a file that is not cached fails without any request.
  bool offline = false;
  // Access token that takes precedence over the token file beside the cache.
  std::optional<std::string> token;

  // HF_ENDPOINT (unset or empty: DEFAULT_ENDPOINT); HF_HUB_OFFLINE ("1", "true", "yes"
  // or "on", in any case, around white space: offline; anything else: online); HF_TOKEN
  // with Unicode white space trimmed (unset, empty or all white space: no token, so the
  // token file counts).
  static HubSettings from_environment();
};

// The cache folder to use when the caller gives none: HF_HUB_CACHE, else HF_HOME + "/hub",
// else DEFAULT_CACHE_DIR (an empty variable counts as unset), so that files other Hub tools
// fetched are found and shared. Reads the environment, as from_environment does.
std::string default_cache_dir();

}  // namespace vesk::hub
