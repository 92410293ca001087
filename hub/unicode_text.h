// UTF-8 checks and Unicode White_Space trimming for small texts read from disk.
//
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace vesk::hub {

// True when `text` is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view text);

// `text` without leading and trailing characters of the Unicode White_Space property.
// Requires is_valid_utf8(text).
std::string_view trim_white_space(std::string_view text);

}  // namespace vesk::hub
