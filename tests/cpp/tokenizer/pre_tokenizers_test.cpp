/*
 * Checks how pre-tokenizers built from JSON definitions cut a text into pieces. The factory
 * returns a result holding the splitter, and split fills a caller's vector with views of the
 * pieces in text order. The second test feeds the factory unsupported types and wrongly typed
 * options, which must give an error result.
 */
#include "tokenizer/pre_tokenizers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vesk::tok {
namespace {

using nlohmann::json;

struct Case {
  const char* definition;
  const char* input;
  std::vector<std::string> pieces;
};

TEST(PreTokenizers, SplitTextAsDefined) {
  // The four named Punctuation behaviors differ in where a mark goes: "a,b." becomes "a," and "b."
  // when merged with the previous piece, but "a", ",b" and "." when merged with the next, as the
  // final dot has nothing after it. A Sequence splits the pieces of the step before: "ab12 c3"
  // gives "ab12" and "c3", then Digits cuts these into five.
  const Case cases[] = {
      {R"({"type":"BertPreTokenizer"})", "  hello, world!! ", {"hello", ",", "world", "!", "!"}},
      {R"({"type":"BertPreTokenizer"})", "don't\u00a0stop\u3000\u00bfno?", {"don", "'", "t", "stop", "\u00bf", "no", "?"}},
      // U+001F is not whitespace; U+2028 is. Symbols ($, +) are punctuation only in ASCII.
      {R"({"type":"BertPreTokenizer"})", "a\x1f" "b\u2028c $5+\u20ac", {"a\x1f" "b", "c", "$", "5", "+", "\u20ac"}},
      {R"({"type":"BertPreTokenizer"})", "", {}},
      {R"({"type":"WhitespaceSplit"})", " a,b  c\td ", {"a,b", "c", "d"}},
      {R"({"type":"Whitespace"})", "hi, you_2!? \u00e9t\u00e9", {"hi", ",", "you_2", "!?", "\u00e9t\u00e9"}},
      {R"({"type":"Punctuation"})", "a,,b", {"a", ",", ",", "b"}},
      {R"({"type":"Punctuation","behavior":"Removed"})", "a,,b", {"a", "b"}},
      {R"({"type":"Punctuation","behavior":"MergedWithPrevious"})", "a,b.", {"a,", "b."}},
      {R"({"type":"Punctuation","behavior":"MergedWithNext"})", "a,b.", {"a", ",b", "."}},
      {R"({"type":"Punctuation","behavior":"Contiguous"})", "a,,b.", {"a", ",,", "b", "."}},
      {R"({"type":"Digits","individual_digits":false})", "ab123c4", {"ab", "123", "c", "4"}},
      {R"({"type":"Digits","individual_digits":true})", "a12", {"a", "1", "2"}},
      {R"({"type":"Sequence","pretokenizers":[{"type":"WhitespaceSplit"},{"type":"Digits","individual_digits":true}]})",
       "ab12 c3", {"ab", "1", "2", "c", "3"}},
  };
  for (const auto& c : cases) {
    auto pre = pre_tokenizer_from_json(json::parse(c.definition));
    ASSERT_TRUE(pre.ok()) << c.definition << ": " << pre.error().message;
    std::vector<std::string_view> pieces;
    (*pre)->split(c.input, pieces);
    // The views are turned into strings through the range constructor, since a string_view does
    // not convert to std::string implicitly.
    EXPECT_EQ(std::vector<std::string>(pieces.begin(), pieces.end()), c.pieces) << c.definition << " on " << c.input;
  }
}

TEST(PreTokenizers, RejectUnsupportedOrMalformedDefinitions) {
  // The last two rows have the wrong JSON shape: an object where a list of steps belongs, and an
  // array in place of the definition itself.
  const char* definitions[] = {
      R"({"type":"ByteLevel","add_prefix_space":false})",
      R"({"type":"Metaspace","replacement":"_"})",
      R"({"type":"Split","pattern":{"String":" "},"behavior":"Removed"})",
      R"({"type":"Punctuation","behavior":"Sideways"})",
      R"({"type":"Digits","individual_digits":"no"})",
      R"({"type":"Sequence","pretokenizers":{}})",
      R"([])",
  };
  for (const char* d : definitions) EXPECT_FALSE(pre_tokenizer_from_json(json::parse(d)).ok()) << d;
}

}  // namespace
}  // namespace vesk::tok
