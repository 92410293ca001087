/*
 * Tests query embedding on the tiny model: a text becomes one entry of value 1 for each distinct
 * stem left after stopwords and punctuation are removed. Expected stems are hashed with word_index
 * and compared as sets, so the order of entries does not matter. Further cases cover the token
 * limit and a text that is not valid UTF-8.
 */
#include "scoring/query_embedding.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "model_helpers.h"
#include "scoring/word_pipeline.h"

namespace vesk {
namespace {

using testing::tiny_model;

std::set<uint32_t> indices_of(const std::vector<std::string>& stems) {
  std::set<uint32_t> out;
  for (const auto& stem : stems) out.insert(word_index(stem));
  return out;
}

TEST(EmbedQueries, EmptyListGivesEmptyResult) {
  auto result = embed_queries(tiny_model(), {});
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result->empty());
}

TEST(EmbedQueries, OneEntryOfValueOnePerStem) {
  struct Case {
    std::string text;
    std::vector<std::string> stems;
  };
  const std::vector<Case> cases = {
      {"cat", {"cat"}},
      {"cat cat CAT", {"cat"}},                          // repeats and case folding by the tokenizer
      {"run running runs", {"run"}},                     // one stem
      {"the cats sat on a mat", {"cat", "sat", "mat", "on"}},
      {"unbelievable", {"unbeliev"}},                    // pieces rebuilt before stemming
      {"", {}},
      {"the of . , ! and", {}},                          // stopwords and punctuation only
      {"don't", {"don", "t"}},
  };
  std::vector<std::string> texts;
  for (const auto& c : cases) texts.push_back(c.text);
  // All cases go through one call, so this also checks that results keep the order of the texts,
  // including the two that come out empty.
  auto result = embed_queries(tiny_model(), texts);
  ASSERT_TRUE(result.ok()) << result.error().message;
  ASSERT_EQ(result->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const SparseEmbedding& e = (*result)[i];
    ASSERT_EQ(e.indices.size(), e.values.size()) << cases[i].text;
    EXPECT_EQ(std::set<uint32_t>(e.indices.begin(), e.indices.end()), indices_of(cases[i].stems)) << cases[i].text;
    // The set comparison above would hide an index listed twice; comparing the counts reveals it.
    EXPECT_EQ(e.indices.size(), indices_of(cases[i].stems).size()) << cases[i].text;
    for (float value : e.values) EXPECT_EQ(value, 1.0f) << cases[i].text;
  }
}

TEST(EmbedQueries, WordsBeyondTheTruncationLimitGetNoEntry) {
  // 512 tokens hold [CLS], [SEP] and 510 text tokens: the 509 cats and the dog stay,
  // the fox is cut.
  std::string text;
  // Each of these words takes one token: 509 cats and the dog fill the 510 places, and the fox
  // would be the 511th.
  for (int k = 0; k < 509; ++k) text += "cat ";
  text += "dog fox";
  auto result = embed_queries(tiny_model(), {text});
  ASSERT_TRUE(result.ok());
  const auto& e = (*result)[0];
  EXPECT_EQ(std::set<uint32_t>(e.indices.begin(), e.indices.end()), indices_of({"cat", "dog"}));
}

TEST(EmbedQueries, InvalidTextFailsAndLeavesTheModelUsable) {
  // The byte 0xC3 opens a two-byte UTF-8 sequence that never ends. One such text fails the whole
  // call, so the valid "fine" beside it gets no result either.
  auto result = embed_queries(tiny_model(), {"fine", std::string("\xc3", 1)});
  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(result.error().message.empty());
  EXPECT_TRUE(embed_queries(tiny_model(), {"fine"}).ok());
}

}  // namespace
}  // namespace vesk
