// Unicode White_Space trimming for small texts read from disk.
//
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace vesk::hub {

// `text` without leading and trailing characters of the Unicode White_Space property.
// Requires base::is_valid_utf8(text).
std::string_view trim_white_space(std::string_view text);

}  // namespace vesk::hub
