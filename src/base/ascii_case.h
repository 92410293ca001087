// ASCII case folding for protocol names (HTTP header names, URL schemes and hosts,
// setting values): only A-Z and a-z are folded, whatever the locale; every other
// byte, UTF-8 included, compares as itself.
//
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vesk::base {

// `c` with A-Z mapped to a-z.
constexpr char to_ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` with A-Z mapped to a-z.
std::string to_ascii_lower(std::string_view text);

// True when `a` and `b` have the same length and differ only in the case of ASCII letters.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace vesk::base
