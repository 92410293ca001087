// The formulas' edge cases (their agreement with JavaScript is tested from JavaScript).
#include "search/ranking_formulas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "search/engine_log.h"
#include "search/feedback_words.h"

namespace vesk::search {
namespace {

TEST(EngineLog, SpecialValuesAndCloseToTheCLibrary) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(engine_log(0.0), -inf);
  EXPECT_EQ(engine_log(-0.0), -inf);
  EXPECT_TRUE(std::isnan(engine_log(-1)));
  EXPECT_TRUE(std::isnan(engine_log(std::nan(""))));
  EXPECT_EQ(engine_log(inf), inf);
  EXPECT_EQ(engine_log(1), 0);
  // The smallest subnormal lies below the range of the random values further down, so it is
  // checked apart.
  EXPECT_NEAR(engine_log(std::numeric_limits<double>::denorm_min()),
              std::log(std::numeric_limits<double>::denorm_min()), 1e-12);
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> exponent(-300, 300);
  for (int i = 0; i < 100000; ++i) {
    const double x = std::pow(10.0, exponent(rng));
    // The tolerance is relative, two epsilons of the logarithm's size: about 3e-13 where the
    // logarithm is 690. The added 1e-300 keeps it above zero if the logarithm is 0.
    EXPECT_NEAR(engine_log(x), std::log(x), 2 * std::abs(std::log(x)) * std::numeric_limits<double>::epsilon() + 1e-300)
        << x;
  }
}

// Term 7 comes twice with counts 1 and 2, so it keeps the first place and is weighted once for a
// count of 3.
TEST(RankingFormulas, QueryWordsSumCountsInFirstOrder) {
  const std::vector<std::uint32_t> terms{7, 3, 7, 0xffffffffU};
  const std::vector<double> counts{1, 2, 2, 1};
  const auto words = query_words(terms, counts);
  ASSERT_EQ(words.size(), 3U);
  EXPECT_EQ(words[0].term, 7U);
  EXPECT_EQ(words[0].weight, query_word_weight(3));
  EXPECT_EQ(words[1].weight, query_word_weight(2));
  EXPECT_EQ(query_word_weight(1), 1);
  // With an average length of 0 the length ratio is left out and only 0.25 remains of the length
  // factor: 13.2 / 3.3 = 4.
  EXPECT_EQ(bm25_term(2, 3, 10, 0), (2 * 3 * 2.2) / (3 + 1.2 * 0.25));
}

TEST(FeedbackWords, ChosenByWeightThenUnsignedIndex) {
  const std::vector<WeightedWord> own{{5, 1}, {9, 1}};
  // Words 0xffffffff and 1 tie; the smaller unsigned index is chosen when only one fits.
  const std::vector<FeedbackDocument> best{{2, {0xffffffffU, 1, 5, 4}, {1, 1, 3, 0}, 10}, {1, {5}, {2}, 4}};
  // Word 5 is both a query word and a feedback word, so two own and two chosen words make three.
  const auto words = feedback_words(own, best, {2, 2, 0.5});
  ASSERT_EQ(words.size(), 3U);
  EXPECT_EQ(words[0].term, 5U);
  EXPECT_EQ(words[1].term, 9U);
  EXPECT_EQ(words[2].term, 1U);
  // r(5) = 3/10 + 0.5 · 2/4 = 0.55, r(1) = 0.1: total 0.65.
  EXPECT_DOUBLE_EQ(words[0].weight, 0.25 + 0.5 * 0.55 / 0.65);
  // Word 9 is in neither feedback document and keeps just its part of the query's half, 0.5 / 2.
  // The three weights add up to 1.
  EXPECT_DOUBLE_EQ(words[1].weight, 0.25);
  EXPECT_DOUBLE_EQ(words[2].weight, 0.5 * 0.1 / 0.65);
}

}  // namespace
}  // namespace vesk::search
