// Reading a small file whole.
//
// Thread-safety: safe from any thread.
#pragma once

#include <optional>
#include <string>

namespace vesk::hub {

// The bytes of the file at `path` (links followed), or nothing if it cannot be read.
std::optional<std::string> read_whole_file(const std::string& path);

}  // namespace vesk::hub
