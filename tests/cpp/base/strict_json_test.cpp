/*
 * Checks that parse_json_strict accepts a single document with white space around it, and gives a
 * discarded value for a byte order mark, trailing content, incomplete text or invalid UTF-8.
 */
#include "base/strict_json.h"

#include <gtest/gtest.h>

namespace vesk::base {
namespace {

TEST(StrictJson, ParsesOneDocumentAndRefusesAByteOrderMark) {
  const nlohmann::json parsed = parse_json_strict(" {\"a\": [1, \"\u00e9\"]}\n");
  ASSERT_FALSE(parsed.is_discarded());
  EXPECT_EQ(parsed["a"][1], "\u00e9");

  for (const char* text : {"\xEF\xBB\xBF{}", "\xEF\xBB\xBF", "", "{", "{} {}", "{} x", "[1,]", "\"\xFF\""}) {
    EXPECT_TRUE(parse_json_strict(text).is_discarded()) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace vesk::base
