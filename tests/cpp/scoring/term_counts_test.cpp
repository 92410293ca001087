/*
 * Checks that count_terms gives each text its stem indices, their counts and a total length.
 * Expected stems are written by hand and hashed with word_index. Over real documents no stems are
 * written down: there the indices must equal those embed_queries gives for the same texts, in the
 * same order, so counts and query vectors can be matched by index. Truncation and a batch holding
 * one unreadable text are checked as well.
 */
#include "scoring/term_counts.h"

#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "model_helpers.h"
#include "scoring/query_embedding.h"
#include "scoring/word_pipeline.h"

namespace vesk {
namespace {

using testing::tiny_model;

// (stem, count) pairs in order of first occurrence, as indices and counts.
std::pair<std::vector<uint32_t>, std::vector<uint32_t>> expected(
    const std::vector<std::pair<std::string, uint32_t>>& stems) {
  // Two parallel lists: {"cat", 3}, {"dog", 1} gives the indices of cat and dog in one and {3, 1}
  // in the other.
  std::pair<std::vector<uint32_t>, std::vector<uint32_t>> out;
  for (const auto& [stem, count] : stems) {
    out.first.push_back(word_index(stem));
    out.second.push_back(count);
  }
  return out;
}

TEST(CountTerms, StemsCountedInOrderOfFirstOccurrence) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, uint32_t>> stems;
  };
  // Stopwords leave no entry and add nothing to the length: "the" and "a" vanish from the mat
  // sentence while "on" stays, so its length is 4. A text left without words still has a result,
  // with empty lists and length 0.
  const std::vector<Case> cases = {
      {"cat", {{"cat", 1}}},
      {"cat dog CAT cat", {{"cat", 3}, {"dog", 1}}},       // the tokenizer folds case
      {"running dog runs run", {{"run", 3}, {"dog", 1}}},  // different words, one stem
      {"the cats sat on a mat", {{"cat", 1}, {"sat", 1}, {"on", 1}, {"mat", 1}}},
      {"unbelievable, unbelievable.", {{"unbeliev", 2}}},  // pieces rebuilt; punctuation not counted
      {"don't!!", {{"don", 1}, {"t", 1}}},                 // each mark a word of its own, dropped
      {"", {}},
      {"the of . , ! and", {}},
  };
  std::vector<std::string> texts;
  for (const auto& c : cases) texts.push_back(c.text);
  // All texts go through one call, so result i must belong to text i.
  auto result = count_terms(tiny_model(), texts);
  ASSERT_TRUE(result.ok()) << result.error().message;
  ASSERT_EQ(result->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const TermCounts& terms = (*result)[i];
    const auto [indices, counts] = expected(cases[i].stems);
    EXPECT_EQ(terms.indices, indices) << cases[i].text;
    EXPECT_EQ(terms.counts, counts) << cases[i].text;
    // Length counts the kept words with their repeats: "cat dog CAT cat" has length 4 though it
    // has two stems.
    EXPECT_EQ(terms.length, std::accumulate(counts.begin(), counts.end(), 0u)) << cases[i].text;
  }
}

TEST(CountTerms, IndicesAreThoseOfTheQueryVectorsInTheSameOrder) {
  std::vector<std::string> texts = testing::cranfield_documents(60);
  if (texts.empty()) GTEST_SKIP() << "the Cranfield collection is missing";
  // These two are added after the check for an empty list, which they would otherwise defeat.
  texts.push_back("");
  texts.push_back("cat cat cat dog");
  auto counted = count_terms(tiny_model(), texts);
  auto queries = embed_queries(tiny_model(), texts);
  ASSERT_TRUE(counted.ok() && queries.ok());
  ASSERT_EQ(counted->size(), texts.size());
  size_t repeated = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    const TermCounts& terms = (*counted)[i];
    EXPECT_EQ(terms.indices, (*queries)[i].indices) << "text " << i;
    ASSERT_EQ(terms.counts.size(), terms.indices.size());
    EXPECT_EQ(terms.length, std::accumulate(terms.counts.begin(), terms.counts.end(), 0u)) << "text " << i;
    for (uint32_t count : terms.counts) {
      EXPECT_GE(count, 1u);
      // The comparison adds 1 for each stem that occurs more than once in its text, so "cat cat
      // cat dog" adds one, for cat.
      repeated += count > 1;
    }
  }
  EXPECT_GT(repeated, 60u);  // the documents repeat words: counts above 1 are exercised
}

TEST(CountTerms, WordsBeyondTheTruncationLimitAreNotCounted) {
  // 512 tokens hold [CLS], [SEP] and 510 text tokens: 509 cats and the dog stay.
  std::string text;
  for (int k = 0; k < 509; ++k) text += "cat ";
  // "fox" is the 511th text token, so it must leave no trace in the indices, the counts or the
  // length.
  text += "dog fox";
  auto result = count_text_terms(tiny_model(), text);
  ASSERT_TRUE(result.ok());
  const auto [indices, counts] = expected({{"cat", 509}, {"dog", 1}});
  EXPECT_EQ(result->indices, indices);
  EXPECT_EQ(result->counts, counts);
  EXPECT_EQ(result->length, 510u);
}

TEST(CountTerms, TextTheTokenizerRejectsFailsTheCall) {
  // The lone byte 0xC3 opens a two-byte UTF-8 sequence that is never completed. One such text
  // fails the whole call, though valid texts stand on both sides of it.
  auto result = count_terms(tiny_model(), {"fine", std::string("\xc3", 1), "also fine"});
  ASSERT_FALSE(result.ok());
  // Searching backwards from position 0 can match only at the start, so this tests a prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(result.error().message.rfind("Failed to encode query: ", 0), 0u) << result.error().message;
  EXPECT_TRUE(count_terms(tiny_model(), {"fine"}).ok());
}

}  // namespace
}  // namespace vesk
