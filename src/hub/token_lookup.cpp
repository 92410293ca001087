#include "hub/token_lookup.h"

#include <filesystem>

#include "base/utf8_check.h"
#include "base/whole_file.h"
#include "hub/file_text.h"
#include "hub/unicode_text.h"

namespace vesk::hub {

std::string token_file_path(const std::string& cache_dir) {
  std::filesystem::path dir(cache_dir);
  // std::filesystem gives "dir/" an empty file name; drop trailing separators so that
  // the last real component is the one removed.
  while (dir.has_relative_path() && !dir.has_filename()) dir = dir.parent_path();
  if (dir.has_filename()) dir = dir.parent_path();
  return (dir / "token").string();
}

std::optional<std::string> read_token(const std::string& cache_dir) {
  auto text = base::read_whole_file(token_file_path(cache_dir), SMALL_FILE_LIMIT);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  std::string_view token = trim_white_space(*text);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

}  // namespace vesk::hub
