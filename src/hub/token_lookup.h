// The optional access token, read from the file "token" beside the cache directory.
//
// Thread-safety: safe from any thread (reads one file).
#pragma once

#include <optional>
#include <string>

namespace vesk::hub {

// Path of the token file: cache_dir without its last component, then "token"
// ("/home/u/models" -> "/home/u/token", ".vesk_cache" -> "token").
std::string token_file_path(const std::string& cache_dir);

// The token file's text with Unicode white space trimmed, or nothing when the file
// cannot be read, is not UTF-8, or holds only white space. Never fails otherwise.
std::optional<std::string> read_token(const std::string& cache_dir);

}  // namespace vesk::hub
