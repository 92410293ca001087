// Well-formedness of UTF-8 text.
//
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace vesk::base {

// The offset of the first byte of the first ill-formed sequence in `text` (a stray
// continuation byte, an overlong form, a surrogate, a value past U+10FFFF, or a
// sequence cut short by the end), or std::string_view::npos when `text` is
// well-formed UTF-8.
std::size_t first_invalid_utf8(std::string_view text);

// True when `text` is well-formed UTF-8.
inline bool is_valid_utf8(std::string_view text) { return first_invalid_utf8(text) == std::string_view::npos; }

}  // namespace vesk::base
