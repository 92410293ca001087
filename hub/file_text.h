// Reading a small file of the cache (a ref) or beside it (the token) whole.
//
// Thread-safety: safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace vesk::hub {

// Far above any commit id or access token.
inline constexpr std::size_t SMALL_FILE_LIMIT = 64 * 1024;

// The bytes of the regular file at `path` (links followed), or nothing if it cannot
// be read, is not a regular file (a folder, FIFO or device fails at once, without
// blocking), or holds more than `limit` bytes.
std::optional<std::string> read_whole_file(const std::string& path, std::size_t limit = SMALL_FILE_LIMIT);

}  // namespace vesk::hub
