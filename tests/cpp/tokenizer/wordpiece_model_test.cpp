/*
 * Checks how WordPieceModel splits words into vocabulary pieces, counts length and refuses bad
 * definitions. The tests start from the model section of a shared tiny fixture, some after editing
 * a copy of it, except the last one, which parses its own JSON strings. Loading and tokenizing
 * report failure separately, so each test states which of the two steps must fail.
 */
#include "tokenizer/wordpiece_model.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tokenizer/fixture_helpers.h"

namespace vesk::tok {
namespace {

std::vector<std::string> values(const std::vector<Token>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens) out.push_back(t.value);
  return out;
}

TEST(WordPieceModel, TakesLongestPiecesLeftToRight) {
  auto model = WordPieceModel::from_json(fixtures::tiny_definition()["model"]);
  ASSERT_TRUE(model.ok()) << model.error().message;
  // The length limit is pinned from both sides: "unbelievable" has 12 characters and still splits,
  // while "unbelievables" has 13 and becomes [UNK] as a whole.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"unbelievable", {"un", "##believ", "##able"}},
      {"cats", {"cat", "##s"}},
      {"ab", {"ab"}},             // the whole word before a + ##b
      {"abb", {"ab", "##b"}},
      {"abx", {"[UNK]"}},         // one piece missing makes the whole word unknown
      {"running", {"run", "##ning"}},
      {"i\u0307", {"i", "##\u0307"}},
      {"unbelievables", {"[UNK]"}},  // 13 characters: over max_input_chars_per_word
  };
  for (const auto& [word, expected] : cases) {
    std::vector<Token> out;
    ASSERT_TRUE(model->tokenize(word, out).ok());
    EXPECT_EQ(values(out), expected) << word;
  }
  std::vector<Token> out;
  ASSERT_TRUE(model->tokenize("cats", out).ok());
  // These ids tie the pieces to the fixture's vocabulary, so renumbering "cat" or "##s" there
  // breaks this test.
  EXPECT_EQ(out[0].id, 6u);
  EXPECT_EQ(out[1].id, 11u);
}

TEST(WordPieceModel, CountsCharactersNotBytes) {
  auto definition = fixtures::tiny_definition()["model"];
  // With a limit of 2, a count of bytes would see 4 and give [UNK]. The added vocabulary entry
  // lets the word match as one piece.
  definition["max_input_chars_per_word"] = 2;
  definition["vocab"]["\u00e9\u00e9"] = 40;
  auto model = WordPieceModel::from_json(definition);
  ASSERT_TRUE(model.ok());
  std::vector<Token> out;
  ASSERT_TRUE(model->tokenize("\u00e9\u00e9", out).ok());  // 4 bytes, 2 characters
  EXPECT_EQ(values(out), std::vector<std::string>{"\u00e9\u00e9"});
}

TEST(WordPieceModel, MissingUnknownTokenIsAnError) {
  auto definition = fixtures::tiny_definition()["model"];
  // An unknown token absent from the vocabulary does not stop loading. It matters only when a word
  // needs it: "cat" has a piece, "zzz" does not.
  definition["unk_token"] = "<nope>";
  auto model = WordPieceModel::from_json(definition);
  ASSERT_TRUE(model.ok());
  std::vector<Token> out;
  EXPECT_TRUE(model->tokenize("cat", out).ok());
  EXPECT_FALSE(model->tokenize("zzz", out).ok());
}

TEST(WordPieceModel, RejectsOtherModelsAndBadVocabularies) {
  const char* definitions[] = {
      R"({"type":"BPE","vocab":{},"merges":[]})",
      R"({"vocab":{"a":0},"unk_token":"[UNK]"})",
      R"({"type":"WordPiece","vocab":{"a":-1},"unk_token":"[UNK]"})",
      R"({"type":"WordPiece","vocab":{"a":1.5},"unk_token":"[UNK]"})",
      R"({"type":"WordPiece","vocab":[],"unk_token":"[UNK]"})",
      R"({"type":"WordPiece","vocab":{"a":0}})",
      R"({"type":"WordPiece","vocab":{"a":0},"unk_token":"a","continuing_subword_prefix":3})",
  };
  for (const char* d : definitions) EXPECT_FALSE(WordPieceModel::from_json(nlohmann::json::parse(d)).ok()) << d;
}

}  // namespace
}  // namespace vesk::tok
