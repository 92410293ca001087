/*
 * Checks that comparing and lowering text fold the letters A to Z and leave other bytes as they
 * are. The comparison table runs in both argument orders, while lowering is tried on whole strings
 * and, at compile time, on single characters.
 */
#include "base/ascii_case.h"

#include <gtest/gtest.h>

namespace vesk::base {
namespace {

TEST(AsciiCase, ComparesIgnoringTheCaseOfAsciiLettersOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-LENGTH", true},
      {"", "", true},
      {"\xC3\x89"
       "A",
       "\xC3\x89"
       "a",
       true},  // other bytes compare as themselves
      {"Content-Length", "Content-Lengths", false},
      {"Content\rLength", "Content-Length", false},  // '\r' | 0x20 is '-'
      {"@", "`", false},
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},  // no folding beyond ASCII: É, é
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equal_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equal_ignoring_ascii_case(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(AsciiCase, LowersAsciiLettersOnly) {
  EXPECT_EQ(to_ascii_lower("HTTPS://Host.EXAMPLE:80/Path"), "https://host.example:80/path");
  // The first four characters sit just outside the letter ranges: '@' and '[' around A to Z, '`'
  // and '{' around a to z.
  EXPECT_EQ(to_ascii_lower("@[`{\xC3\x89Z"), "@[`{\xC3\x89z");
  static_assert(to_ascii_lower('Q') == 'q' && to_ascii_lower('q') == 'q' && to_ascii_lower('-') == '-');
}

}  // namespace
}  // namespace vesk::base
