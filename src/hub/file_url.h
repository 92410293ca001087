// The download URL of a repository file.
//
// Thread-safety: pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "hub/hub_repo.h"

namespace vesk::hub {

inline constexpr std::string_view URL_TEMPLATE = "{endpoint}/{repo_id}/resolve/{revision}/{filename}";

// URL_TEMPLATE filled in: the repository id as it is, every "/" of the revision written
// "%2F", the file name unchanged.
std::string file_url(std::string_view endpoint, const HubRepo& repo, std::string_view filename);

}  // namespace vesk::hub
