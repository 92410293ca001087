#include "base/utf8_check.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk::base {
namespace {

constexpr std::size_t NONE = std::string_view::npos;

TEST(Utf8Check, FindsTheFirstIllFormedSequence) {
  struct Case {
    std::string text;
    std::size_t offset;
  } cases[] = {
      {"", NONE},
      {std::string("a\0b", 3), NONE},
      {"plain \u00e9\u4e2d", NONE},
      {"\xE0\xA0\x80", NONE},      // U+0800, the first three-byte value
      {"\xED\x9F\xBF", NONE},      // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", NONE},      // U+E000, just above them
      {"\xF4\x8F\xBF\xBF", NONE},  // U+10FFFF
      {"\x80", 0},                 // stray continuation byte
      {"\xC0\xAF", 0},             // overlong
      {"\xC1\xBF", 0},             // overlong
      {"\xE0\x9F\xBF", 0},         // overlong
      {"\xF0\x8F\xBF\xBF", 0},     // overlong
      {"\xED\xA0\x80", 0},         // surrogate
      {"\xF4\x90\x80\x80", 0},     // past U+10FFFF
      {"\xF5\x80\x80\x80", 0},     // no such lead byte
      {"\xFF", 0},
      {"ok\xE2\x82", 2},             // cut short by the end
      {"\xE2\x28\xA1", 0},           // second byte not a continuation
      {"\xF0\x9F\x98\x28", 0},       // last byte not a continuation
      {"\u00e9\u4e2d\xFF tail", 5},  // after valid multi-byte characters
      {"ab\xC3\xA9\xC3", 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_invalid_utf8(c.text), c.offset) << testing::PrintToString(c.text);
    EXPECT_EQ(is_valid_utf8(c.text), c.offset == NONE) << testing::PrintToString(c.text);
  }
}

// Encodes `c` the way UTF-8 does for any value up to 21 bits, surrogates included.
std::string encode(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

TEST(Utf8Check, AcceptsEveryScalarValueAndNoSurrogateOrValueBeyond) {
  for (char32_t c = 0; c <= 0x13FFFF; ++c) {
    const bool scalar = c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
    const std::string text = "x" + encode(c);
    ASSERT_EQ(first_invalid_utf8(text), scalar ? NONE : 1) << std::hex << static_cast<unsigned>(c);
  }
}

}  // namespace
}  // namespace vesk::base
