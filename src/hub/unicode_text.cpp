#include "hub/unicode_text.h"

#include <utf8proc.h>

#include <cstddef>

namespace vesk::hub {
namespace {

// The code points of the White_Space property (Unicode PropList.txt).
bool is_white_space(utf8proc_int32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point at `pos`; returns its length, or 0 for malformed input.
std::size_t decode(std::string_view text, std::size_t pos, utf8proc_int32_t* c) {
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                            static_cast<utf8proc_ssize_t>(text.size() - pos), c);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = begin;  // end of the last non-white character seen
  std::size_t pos = 0;
  bool seen = false;
  while (pos < text.size()) {
    utf8proc_int32_t c = 0;
    std::size_t n = decode(text, pos, &c);
    if (n == 0) n = 1;  // not reached for valid input; keeps the loop finite
    if (!is_white_space(c)) {
      if (!seen) begin = pos;
      seen = true;
      end = pos + n;
    }
    pos += n;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view();
}

}  // namespace vesk::hub
