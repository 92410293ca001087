// PUNCTUATION: every printable ASCII character that is neither a letter, a digit
// nor the space, as one-character strings in ascending code order.
#pragma once

#include <array>
#include <string_view>

namespace vesk {

inline constexpr std::array<std::string_view, 32> PUNCTUATION = {
    "!", "\"", "#", "$", "%", "&", "'", "(", ")", "*", "+", ",", "-", ".", "/", ":",
    ";", "<",  "=", ">", "?", "@", "[", "\\", "]", "^", "_", "`", "{", "|", "}", "~"};

}  // namespace vesk
