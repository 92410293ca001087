/*
 * Tests how attention turns into word weights, using small hand-made tensors and a small
 * vocabulary instead of a model. Row 0 of each head is averaged over the heads and multiplied by
 * the mask; pieces then add up to words, words with the same stem keep the larger weight, and the
 * value is log(weight + 1) raised to alpha. Token ids that form stopwords, punctuation or special
 * tokens give no entry. Most expected values are computed with the same float expression, so they
 * are compared exactly.
 */
#include "scoring/document_weighting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "model/punctuation.h"
#include "scoring/word_pipeline.h"

namespace vesk {
namespace {

constexpr float JUNK = 7.0f;  // fills every attention row but row 0
constexpr float NAN_FLOAT = std::numeric_limits<float>::quiet_NaN();

// Token ids of a small vocabulary.
enum : uint32_t { PAD, CLS, SEP, CATS, RUN, THE, UN, BELIEV, ABLE, DOT, RUNNING, RUNS, CAT };

// Owns what the weighting rules are built from. The lookup made by rules() captures this object
// and returns views into its map, so a Vocabulary must outlive the rules it hands out.
struct Vocabulary {
  std::unordered_map<uint32_t, std::string> token_by_id = {
      {PAD, "[PAD]"},       {CLS, "[CLS]"}, {SEP, "[SEP]"},       {CATS, "cats"},   {RUN, "run"},
      {THE, "the"},         {UN, "un"},     {BELIEV, "##believ"}, {ABLE, "##able"}, {DOT, "."},
      {RUNNING, "running"}, {RUNS, "runs"}, {CAT, "cat"}};
  std::vector<std::string> special_tokens = {"[CLS]", "[SEP]", "[PAD]"};
  std::vector<std::string> stopwords = {"the", "a"};
  std::vector<std::string> punctuation{PUNCTUATION.begin(), PUNCTUATION.end()};
  EnglishStemmer stemmer;

  DocumentRules rules(float alpha) const {
    auto token_of = [this](uint32_t id) -> std::optional<std::string_view> {
      auto found = token_by_id.find(id);
      // An id outside the vocabulary is reported as having no token, the case that id 999
      // exercises in the last test.
      if (found == token_by_id.end()) return std::nullopt;
      return found->second;
    };
    return DocumentRules{token_of, special_tokens, stopwords, punctuation, stemmer, alpha};
  }
};

// A [texts, heads, L, L] tensor whose row 0 of each head is given; every other row is
// JUNK, so reading the wrong row shows.
struct Attention {
  // Owns the floats that `view` points into. A copied Attention would have a view that still
  // points at the original's data.
  std::vector<float> data;
  AttentionView view;

  // rows[text][head] = row 0 of that head, L entries.
  explicit Attention(const std::vector<std::vector<std::vector<float>>>& rows) {
    // The sizes are read from the first text and its first head, so `rows` needs at least one of
    // each, and every row must have the same length L.
    const size_t texts = rows.size();
    const size_t heads = rows[0].size();
    const size_t length = rows[0][0].size();
    data.assign(texts * heads * length * length, JUNK);
    for (size_t i = 0; i < texts; ++i) {
      for (size_t h = 0; h < heads; ++h) {
        // Each head takes L * L floats and only its first L are set. With 3 heads and L = 2, text
        // 1, head 1 starts at ((1 * 3 + 1) * 2) * 2 = 16.
        for (size_t j = 0; j < length; ++j) data[((i * heads + h) * length) * length + j] = rows[i][h][j];
      }
    }
    view = AttentionView{data.data(), texts, heads, length, length};
  }
};

std::map<uint32_t, float> entries(const SparseEmbedding& e) {
  EXPECT_EQ(e.indices.size(), e.values.size());
  std::map<uint32_t, float> out;
  for (size_t k = 0; k < e.indices.size(); ++k) {
    // emplace refuses a key that is already present, so an index listed twice is reported instead
    // of silently merged.
    EXPECT_TRUE(out.emplace(e.indices[k], e.values[k]).second) << "index twice: " << e.indices[k];
  }
  return out;
}

// One text with a single head whose row 0 is `row`; mask all 1 unless given.
SparseEmbedding weigh_one(const std::vector<uint32_t>& ids, const std::vector<float>& row, float alpha,
                          std::vector<uint32_t> mask = {}) {
  static const Vocabulary vocabulary;
  // An empty mask stands for "all ones", so a case cannot use this helper to test a mask that
  // really is empty.
  if (mask.empty()) mask.assign(ids.size(), 1);
  Attention attention({{row}});
  return weigh_document(attention.view, 0, ids, mask, vocabulary.rules(alpha));
}

TEST(DocumentWeighting, WorkedExampleWithTwoHeads) {
  const Vocabulary vocabulary;
  Attention attention({{{0.2f, 0.4f, 0.2f, 0.2f}, {0.4f, 0.2f, 0.2f, 0.2f}}});
  const std::vector<uint32_t> ids = {CLS, CATS, RUN, SEP};
  const std::vector<uint32_t> mask = {1, 1, 1, 1};

  // Column means over the two heads: (0.2 + 0.4) / 2 = 0.3, (0.4 + 0.2) / 2 = 0.3, then 0.2 twice.
  // The special tokens still have weights at this stage and drop out only in weigh_document.
  const auto weights = token_weights(attention.view, 0, mask);
  ASSERT_EQ(weights.size(), 4u);
  EXPECT_FLOAT_EQ(weights[0], 0.3f);
  EXPECT_FLOAT_EQ(weights[1], 0.3f);
  EXPECT_FLOAT_EQ(weights[2], 0.2f);
  EXPECT_FLOAT_EQ(weights[3], 0.2f);

  const auto got = entries(weigh_document(attention.view, 0, ids, mask, vocabulary.rules(1.0f)));
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got.count(word_index("cat")));
  ASSERT_TRUE(got.count(word_index("run")));
  // The exact comparison ties the result to the float formula; the decimal literals below check
  // that formula against independent numbers.
  EXPECT_EQ(got.at(word_index("cat")), std::log(1.3f));
  EXPECT_EQ(got.at(word_index("run")), std::log(1.2f));
  EXPECT_NEAR(got.at(word_index("cat")), 0.262364f, 1e-6);
  EXPECT_NEAR(got.at(word_index("run")), 0.182322f, 1e-6);
}

TEST(DocumentWeighting, TokenWeightsReadTheirOwnTextAndSumHeadsInOrder) {
  // Text 1 of 2, three heads: summing from h = 0 gives (1 + 1e8) - 1e8 = 0 in single
  // precision, while summing from the last head would give 1.
  Attention attention({{{5.0f, 5.0f}, {5.0f, 5.0f}, {5.0f, 5.0f}}, {{1.0f, 0.6f}, {1e8f, 0.6f}, {-1e8f, 0.3f}}});
  const std::vector<uint32_t> mask = {1, 1};
  const auto weights = token_weights(attention.view, 1, mask);
  ASSERT_EQ(weights.size(), 2u);
  // Floats near 1e8 are 8 apart, so the 1 is lost when 1e8 is added to it. Reading text 0 by
  // mistake would give 5.
  EXPECT_EQ(weights[0], 0.0f);
  // Adds in head order and divides once at the end; another order or a division per head could
  // round differently and break the exact comparison.
  EXPECT_EQ(weights[1], (0.6f + 0.6f + 0.3f) / 3.0f);

  // The mask multiplies; the list is as long as the shorter of keys and mask.
  const std::vector<uint32_t> short_mask = {0};
  const auto masked = token_weights(attention.view, 0, short_mask);
  ASSERT_EQ(masked.size(), 1u);
  EXPECT_EQ(masked[0], 0.0f);
}

TEST(DocumentWeighting, CombinesOccurrencesPiecesAndStems) {
  struct Case {
    const char* what;
    std::vector<uint32_t> ids;
    std::vector<float> row;
    // Left empty where every position counts.
    std::vector<uint32_t> mask;
    // An empty map expects no entries at all, which differs from a stem expected with weight 0.
    std::map<std::string, float> weights;  // stem -> expected weight
  };
  // Masking changes a weight but does not remove the word. In the padding case "cat" gets max(0.2,
  // 0.9 * 0) = 0.2 from its two forms, while a "cats" seen only under a 0 mask still has an entry,
  // of value log(1) = 0. The stem case takes 0.5 from "runs", the largest of 0.3, 0.5 and 0.1, not
  // their sum 0.9.
  const std::vector<Case> cases = {
      {"repeat keeps the max, not the sum",
       {CLS, CATS, RUN, CATS, SEP},
       {0, 0.1f, 0.2f, 0.4f, 0},
       {},
       {{"cat", 0.4f}, {"run", 0.2f}}},
      {"pieces are summed",
       {CLS, UN, BELIEV, ABLE, SEP},
       {0, 0.1f, 0.2f, 0.3f, 0},
       {},
       {{"unbeliev", 0.1f + 0.2f + 0.3f}}},
      {"shared stem keeps the stronger word", {RUNNING, RUNS, RUN}, {0.3f, 0.5f, 0.1f}, {}, {{"run", 0.5f}}},
      {"padding is weighted 0 by the mask",
       {CLS, CATS, CAT, PAD},
       {0.1f, 0.2f, 0.9f, 0.9f},
       {1, 1, 0, 0},
       {{"cat", 0.2f}}},
      {"masked word alone keeps an entry of 0",
       {CLS, RUN, CATS},
       {0.1f, 0.2f, 0.9f},
       {1, 1, 0},
       {{"run", 0.2f}, {"cat", 0.0f}}},
      {"negative weight is raised to 0", {CATS}, {-0.5f}, {}, {{"cat", 0.0f}}},
      {"NaN is skipped in the max",
       {CATS, CAT, RUN},
       {NAN_FLOAT, 0.25f, NAN_FLOAT},
       {},
       {{"cat", 0.25f}, {"run", 0.0f}}},
      {"stopwords, punctuation and specials drop out", {CLS, THE, DOT, SEP, PAD}, {0.2f, 0.2f, 0.2f, 0.2f, 0}, {}, {}},
      {"empty text", {CLS, SEP}, {0.5f, 0.5f}, {}, {}},
  };
  for (const auto& c : cases) {
    // Alpha 1 leaves the plain logarithm, so the weight can be checked directly.
    const auto got = entries(weigh_one(c.ids, c.row, 1.0f, c.mask));
    // Equal sizes, together with finding each expected stem below, rule out extra entries.
    ASSERT_EQ(got.size(), c.weights.size()) << c.what;
    for (const auto& [stem, weight] : c.weights) {
      ASSERT_TRUE(got.count(word_index(stem))) << c.what << ": " << stem;
      EXPECT_EQ(got.at(word_index(stem)), std::log(weight + 1.0f)) << c.what << ": " << stem;
    }
  }
}

TEST(DocumentWeighting, AlphaShapesTheValue) {
  struct Case {
    float weight;
    float alpha;
    float value;
  };
  // A weight of 0 shows the edge: pow(0, 0) is 1, so at alpha 0 even a word without weight counts
  // fully, while any positive alpha keeps it at 0.
  const std::vector<Case> cases = {
      {0.5f, 1.0f, 0.405465f}, {0.5f, 0.5f, 0.636762f}, {0.5f, 0.0f, 1.0f},
      {0.0f, 0.0f, 1.0f},      {0.0f, 1.0f, 0.0f},      {0.0f, 0.5f, 0.0f},
  };
  for (const auto& c : cases) {
    const auto got = entries(weigh_one({CLS, CATS}, {0.0f, c.weight}, c.alpha));
    ASSERT_EQ(got.size(), 1u);
    const float value = got.at(word_index("cat"));
    EXPECT_NEAR(value, c.value, 1e-6) << "weight " << c.weight << " alpha " << c.alpha;
    EXPECT_EQ(value, std::pow(std::log(c.weight + 1.0f), c.alpha));
  }
}

TEST(DocumentWeighting, UnknownIdsAndPositionsBeyondTheWeightsAddNothing) {
  const Vocabulary vocabulary;
  Attention attention({{{0.1f, 0.2f}}});
  // Three ids but a two-position tensor; id 999 is not in the vocabulary.
  const std::vector<uint32_t> ids = {999, CATS, ABLE};
  const std::vector<uint32_t> mask = {1, 1, 1};
  const auto got = entries(weigh_document(attention.view, 0, ids, mask, vocabulary.rules(1.0f)));
  ASSERT_EQ(got.size(), 1u);
  // ABLE has no weight at position 2, yet its piece still joins the word: "cats" + "able" stems to
  // "catsabl" and carries only the 0.2 of CATS. The 0.1 of the unknown id goes to no word.
  EXPECT_EQ(got.at(word_index("catsabl")), std::log(0.2f + 1.0f));
}

}  // namespace
}  // namespace vesk
