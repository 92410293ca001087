/*
 * Checks the steps from tokens to term indices one by one, on small inputs made by hand and
 * without a model. Numbered tokens are joined into words, stopwords and punctuation are filtered
 * out, the rest are stemmed, and a word is hashed to its index. Each word carries its token
 * positions through joining, filtering and stemming, so the tokens behind a stem can still be
 * found at the end.
 */
#include "scoring/word_pipeline.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "model/punctuation.h"
#include "stemmer_faults.h"

namespace vesk {
namespace {

// A token is special because it is in this list, not because of its brackets.
const std::vector<std::string> SPECIAL = {"[CLS]", "[SEP]", "[PAD]", "[UNK]", "[MASK]"};

// Positions count every token, special ones included, so the first word after "[CLS]" is at
// position 1.
std::vector<PositionedToken> numbered(const std::vector<std::string>& tokens) {
  std::vector<PositionedToken> out;
  for (size_t i = 0; i < tokens.size(); ++i) out.push_back({i, tokens[i]});
  return out;
}

std::vector<std::string> punctuation() { return {PUNCTUATION.begin(), PUNCTUATION.end()}; }

struct ReconstructCase {
  std::vector<std::string> tokens;
  std::vector<WordPositions> words;
};

TEST(ReconstructWords, JoinsPiecesAndSkipsSpecialTokens) {
  // A continuation with no word before it starts one itself: "##ing" becomes the word "ing" at
  // position 1, and "cat" then begins another.
  const std::vector<ReconstructCase> cases = {
      {{"[CLS]", "un", "##believ", "##able", "[SEP]"}, {{"unbelievable", {1, 2, 3}}}},
      {{"[CLS]", "##ing", "cat", "[SEP]"}, {{"ing", {1}}, {"cat", {2}}}},
      // A bare "##" adds no text, so its position joins the word that starts next.
      {{"[CLS]", "##", "cat", "[SEP]"}, {{"cat", {1, 2}}}},
      // A special token between pieces does not end the word.
      {{"play", "[SEP]", "##ing"}, {{"playing", {0, 2}}}},
      {{"[CLS]", "[SEP]", "[PAD]"}, {}},
      {{}, {}},
      // "#" alone and "#x" are not continuations.
      {{"#", "#x", "a##"}, {{"#", {0}}, {"#x", {1}}, {"a##", {2}}}},
      {{"the", "cat", "the"}, {{"the", {0}}, {"cat", {1}}, {"the", {2}}}},
  };
  for (const auto& c : cases) {
    const auto words = reconstruct_words(numbered(c.tokens), SPECIAL);
    // Must hold before the loop below, which indexes both lists up to the size of one.
    ASSERT_EQ(words.size(), c.words.size()) << c.tokens.size();
    for (size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i].word, c.words[i].word);
      EXPECT_EQ(words[i].positions, c.words[i].positions) << words[i].word;
    }
  }
}

TEST(ReconstructWords, SpecialTokensAreMatchedExactly) {
  // Case and spaces count: of these three tokens only the exact "[CLS]" is skipped, and the other
  // two become words.
  const auto words = reconstruct_words(numbered({"[cls]", "[CLS]", "[CLS] "}), SPECIAL);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].word, "[cls]");
  EXPECT_EQ(words[1].word, "[CLS] ");
}

TEST(FilterWords, DropsWholeStopwordsAndSinglePunctuation) {
  // Stopwords are compared as they stand, neither trimmed nor folded: " a " does not drop "a", and
  // "the" does not drop "The".
  const std::vector<std::string> stopwords = {"the", "of", " a "};
  // Punctuation is dropped only when a single mark is the whole word, so "." and "," go while "!!"
  // and "don't" stay.
  std::vector<WordPositions> words = {{"the", {0}}, {"The", {1}}, {".", {2}}, {"!!", {3}},     {"don't", {4}},
                                      {"a", {5}},   {"of", {6}},  {",", {7}}, {"running", {8}}};
  const auto kept = filter_words(words, stopwords, punctuation());
  std::vector<std::string> got;
  for (const auto& w : kept) got.push_back(w.word);
  EXPECT_EQ(got, (std::vector<std::string>{"The", "!!", "don't", "a", "running"}));
  // The last word kept is now at place 4 but still holds token position 8.
  EXPECT_EQ(kept[4].positions, std::vector<size_t>{8});
}

TEST(FilterWords, EmptyStopwordListStillDropsPunctuation) {
  const auto kept = filter_words({{"-", {0}}, {"the", {1}}}, {}, punctuation());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].word, "the");
}

TEST(StemWords, StemsEachWordAndKeepsPositions) {
  EnglishStemmer stemmer;
  // "running" and "runs" share a stem yet stay two entries with their own positions; this step
  // does not merge equal stems.
  const auto stemmed = stem_words({{"running", {1, 2}}, {"runs", {3}}, {"cats", {4}}, {"generously", {5}}}, stemmer);
  std::vector<std::string> got;
  for (const auto& w : stemmed) got.push_back(w.word);
  EXPECT_EQ(got, (std::vector<std::string>{"run", "run", "cat", "generous"}));
  EXPECT_EQ(stemmed[0].positions, (std::vector<size_t>{1, 2}));
}

// Snowball fails only for want of memory; the word must not go on unstemmed.
TEST(StemWords, AStemmerOutOfMemoryThrowsBadAlloc) {
  EnglishStemmer stemmer;
  {
    // The fault lasts until the end of this inner block, so the stemming after it runs normally.
    testing::FailingStemmer failing;
    EXPECT_THROW(stem_words({{"running", {1}}}, stemmer), std::bad_alloc);
  }
  // The same stemmer object must work again after a failed call.
  EXPECT_EQ(stem_words({{"running", {1}}}, stemmer)[0].word, "run");
}

TEST(Murmur3, MatchesPublishedVectors) {
  struct Case {
    std::string input;
    uint32_t seed;
    uint32_t hash;
  };
  // The empty inputs show the seed alone at work: seed 0 gives 0, seed 1 does not. The hash reads
  // four bytes at a time, and the texts of 4, 13 and 43 bytes leave remainders of 0, 1 and 3.
  const std::vector<Case> cases = {
      {"", 0, 0u},
      {"", 1, 0x514E28B7u},
      {"", 0xffffffffu, 0x81F16F39u},
      {"test", 0, 0xba6bd213u},
      {"Hello, world!", 1234, 0xfaf6cdb3u},
      {"The quick brown fox jumps over the lazy dog", 0, 0x2e4ff723u},
      {"abc", 0, 0xB3DD93FAu},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(murmur3_x86_32(c.input.data(), c.input.size(), c.seed), c.hash) << c.input;
  }
}

TEST(WordIndex, IsTheAbsoluteValueOfTheSignedHash) {
  // The hash of "abc" with seed 0 is 0xB3DD93FA, which is 3017643002 unsigned. Read as signed it
  // is 3017643002 - 4294967296 = -1277324294, and the index drops the sign.
  EXPECT_EQ(word_index("abc"), 1277324294u);  // hash as signed is -1277324294
  EXPECT_EQ(word_index(""), 0u);
  const uint32_t test_hash = 0xba6bd213u;  // negative as signed
  // Negating the signed value turns 0xba6bd213 into 0x45942ded, which has its top bit clear.
  EXPECT_EQ(word_index("test"), static_cast<uint32_t>(-static_cast<int32_t>(test_hash)));
  // A positive signed hash stays as it is.
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(word_index(fox), 0x2e4ff723u);
}

}  // namespace
}  // namespace vesk
