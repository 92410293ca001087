/*
 * Checks a relative path segment by segment, by its text alone, without touching the disk.
 */
#include "hub/path_value.h"

namespace vesk::hub {

bool is_safe_path_value(std::string_view value) {
  if (value.empty() || value.find('\0') != std::string_view::npos) return false;
  std::size_t pos = 0;
  // "<=" allows one last round after a trailing "/", so "a/" is rejected for its empty segment.
  while (pos <= value.size()) {
    std::size_t next = value.find('/', pos);
    if (next == std::string_view::npos) next = value.size();
    std::string_view segment = value.substr(pos, next - pos);
    if (segment.empty() || segment == "." || segment == "..") return false;
    pos = next + 1;
  }
  return true;
}

}  // namespace vesk::hub
