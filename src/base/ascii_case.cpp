/*
 * Applies the header's single-character fold across whole strings, either copying or comparing.
 */
#include "base/ascii_case.h"

namespace vesk::base {

std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_ascii_lower(c);
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Also keeps b[i] in bounds, as the loop counts by a's length.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_ascii_lower(a[i]) != to_ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace vesk::base
