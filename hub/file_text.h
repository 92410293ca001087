// Reading a small file whole.
//
// Thread-safety: safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vesk::hub {

// Refs hold a 40-character commit id and the token file one token: 1 MiB is far past
// either, and a file beyond it is neither.
inline constexpr std::uint64_t MAX_TEXT_FILE_BYTES = std::uint64_t{1} << 20;

// The bytes of the file at `path` (links followed), or nothing if it cannot be read,
// is no regular file (a FIFO is not waited on) or holds more than MAX_TEXT_FILE_BYTES.
std::optional<std::string> read_whole_file(const std::string& path);

}  // namespace vesk::hub
