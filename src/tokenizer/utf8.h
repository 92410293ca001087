// UTF-8 decoding and encoding for the tokenizer.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::tok::utf8 {

// Decodes the code point at text[pos] and advances pos. Requires valid UTF-8
// (base::is_valid_utf8) and
// pos < text.size().
inline char32_t next(std::string_view text, size_t& pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  const auto cont = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i]) & 0x3F); };
  char32_t c;
  if (b0 < 0xE0) {
    c = (static_cast<char32_t>(b0 & 0x1F) << 6) | cont(1);
    pos += 2;
  } else if (b0 < 0xF0) {
    c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2);
    pos += 3;
  } else {
    c = (static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    pos += 4;
  }
  return c;
}

// Byte length of the character whose first byte is b.
inline size_t sequence_length(unsigned char b) { return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; }

// Appends the UTF-8 form of c (a Unicode scalar value) to out.
void append(std::string& out, char32_t c);

// Number of characters in valid UTF-8 text.
size_t length(std::string_view text);

}  // namespace vesk::tok::utf8
