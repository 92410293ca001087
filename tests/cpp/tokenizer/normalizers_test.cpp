/*
 * Checks text normalizers built from JSON definitions against a table of inputs and expected
 * texts. A definition is parsed, normalizer_from_json turns it into a result that holds a pointer
 * to the normalizer, and normalize then rewrites a string in place. Two further tests cover the
 * edges of that factory: a null definition, and definitions it must turn down with an error
 * result.
 */
#include "tokenizer/normalizers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vesk::tok {
namespace {

using nlohmann::json;

// Fields are C strings, so a row's text ends at its first NUL byte.
struct Case {
  const char* definition;
  const char* input;
  const char* expected;
};

TEST(Normalizers, RewriteTextAsDefined) {
  // The Sequence row depends on the listed order: NFD splits U+00C9 into E and U+0301,
  // StripAccents drops the mark, and Lowercase gives "ete". Without NFD the accent would stay, as
  // the lone StripAccents row on U+00E9 shows. In the NFD row with two marks, the dot below has
  // the lower combining class and so moves before the acute.
  const Case cases[] = {
      // clean_text drops controls, U+FFFD and NUL, maps whitespace to spaces; VT and FF are controls.
      {R"({"type":"BertNormalizer","lowercase":false})", "a\tb\nc\x01\x7f\v\f\u200b\ufffd\u00a0d", "a b c d"},
      {R"({"type":"BertNormalizer","clean_text":false,"lowercase":false})", "a\x01\tb", "a\x01\tb"},
      {R"({"type":"BertNormalizer","lowercase":false})", "x\u4e2dy\U0002B820z", "x \u4e2d y\U0002B820z"},
      {R"({"type":"BertNormalizer","handle_chinese_chars":false,"lowercase":false})", "\u4e2d", "\u4e2d"},
      // strip_accents null follows lowercase.
      {R"({"type":"BertNormalizer","lowercase":true,"strip_accents":null})", "Caf\u00e9 \u00c5", "cafe a"},
      {R"({"type":"BertNormalizer","lowercase":false,"strip_accents":null})", "Caf\u00e9", "Caf\u00e9"},
      {R"({"type":"BertNormalizer","lowercase":true,"strip_accents":false})", "Caf\u00e9", "caf\u00e9"},
      {R"({"type":"BertNormalizer","lowercase":false,"strip_accents":true})", "Caf\u00e9", "Cafe"},
      // Full case mapping: the dotted capital I lowers to i and a combining dot, which
      // stripping (done before lowercasing) has no chance to remove.
      {R"({"type":"BertNormalizer","strip_accents":false})", "\u0130", "i\u0307"},
      {R"({"type":"BertNormalizer"})", "\u0130", "i"},
      // Spacing vowel signs stay; the BERT accent table is not the StripAccents one.
      {R"({"type":"BertNormalizer"})", "\u0915\u093f", "\u0915\u093f"},
      {R"({"type":"StripAccents"})", "\u0915\u093f", "\u0915"},
      {R"({"type":"StripAccents"})", "e\u0301", "e"},
      {R"({"type":"StripAccents"})", "\u00e9", "\u00e9"},
      {R"({"type":"Lowercase"})", "ABC \u00c9\u03a3", "abc \u00e9\u03c3"},
      {R"({"type":"NFD"})", "\u00e9", "e\u0301"},
      {R"({"type":"NFD"})", "a\u0301\u0323", "a\u0323\u0301"},
      {R"({"type":"NFC"})", "e\u0301", "\u00e9"},
      {R"({"type":"NFKD"})", "\ufb01\u00e9", "fie\u0301"},
      {R"({"type":"NFKC"})", "\ufb01e\u0301\u2460", "fi\u00e91"},
      {R"({"type":"Strip"})", " \t a b \u3000", "a b"},
      {R"({"type":"Strip","strip_left":false,"strip_right":true})", "  a  ", "  a"},
      {R"({"type":"Replace","pattern":{"String":"ab"},"content":"x"})", "abcabab", "xcxx"},
      {R"({"type":"Replace","pattern":{"String":""},"content":"x"})", "abc", "abc"},
      {R"({"type":"Prepend","prepend":"_"})", "abc", "_abc"},
      {R"({"type":"Prepend","prepend":"_"})", "", ""},
      {R"({"type":"Sequence","normalizers":[{"type":"NFD"},{"type":"StripAccents"},{"type":"Lowercase"}]})",
       "\u00c9T\u00c9", "ete"},
  };
  for (const auto& c : cases) {
    auto normalizer = normalizer_from_json(json::parse(c.definition));
    // ASSERT leaves the test here, because the next steps dereference the result.
    ASSERT_TRUE(normalizer.ok()) << c.definition << ": " << normalizer.error().message;
    std::string text = c.input;
    (*normalizer)->normalize(text);
    EXPECT_EQ(text, c.expected) << c.definition << " on \"" << c.input << '"';
  }
}

TEST(Normalizers, NullMeansNone) {
  auto normalizer = normalizer_from_json(json(nullptr));
  ASSERT_TRUE(normalizer.ok());
  // This is success with a null pointer, so a caller must test the pointer as well as ok() before
  // calling normalize.
  EXPECT_EQ(*normalizer, nullptr);
}

TEST(Normalizers, RejectUnsupportedOrMalformedDefinitions) {
  // Each row must be valid JSON, or json::parse would throw before the factory is reached. A null
  // inside a Sequence is refused although a null at the top level is accepted.
  const char* definitions[] = {
      R"({"type":"Precompiled","precompiled_charsmap":""})",
      R"({"type":"Nmt"})",
      R"({"type":"Replace","pattern":{"Regex":"\\s+"},"content":" "})",
      R"({"type":"BertNormalizer","lowercase":"yes"})",
      R"({"type":"BertNormalizer","strip_accents":1})",
      R"({"type":"Sequence","normalizers":[{"type":"NFC"},{"type":"Unknown"}]})",
      R"({"type":"Sequence","normalizers":[null]})",
      R"({"type":"Prepend"})",
      R"({"lowercase":true})",
      R"("NFC")",
  };
  for (const char* d : definitions) EXPECT_FALSE(normalizer_from_json(json::parse(d)).ok()) << d;
}

}  // namespace
}  // namespace vesk::tok
