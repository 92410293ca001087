// The bound on the small text files of the cache (a ref) and beside it (the token),
// read with base::read_whole_file.
#pragma once

#include <cstddef>

namespace vesk::hub {

// Far above any commit id or access token.
inline constexpr std::size_t SMALL_FILE_LIMIT = 64 * 1024;

}  // namespace vesk::hub
