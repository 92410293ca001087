/*
 * Tests the path from a list of texts to attention output: planning runs under limits, estimating
 * their memory, and running them on the tiny model. run_batch is checked on its own for padding,
 * truncation and encoding errors. plan_runs and estimate_run_bytes are checked with plain numbers
 * and need no model. The last test joins the parts through run_planned, which hands each finished
 * run to a callback along with the indices of its texts.
 */
#include "scoring/batch_inference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "model_helpers.h"

namespace vesk {
namespace {

using testing::tiny_model;

// Row-major size of text i's slice of an attention tensor.
size_t slice_size(const std::vector<int64_t>& shape) { return size_t(shape[1] * shape[2] * shape[3]); }

// Copies one text's values out of the shared tensor. With shape {4, 2, 1, 11} a slice holds 22
// floats, so text 3 starts at offset 66.
std::vector<float> slice(const AttentionTensor& attention, size_t text) {
  const size_t size = slice_size(attention.shape());
  const float* first = attention.data() + text * size;
  return std::vector<float>(first, first + size);
}

// Joins `count` copies with single spaces; a count of 0 gives an empty text.
std::string words(size_t count, const std::string& word) {
  std::string text;
  for (size_t k = 0; k < count; ++k) text += (k ? " " : "") + word;
  return text;
}

TEST(RunBatch, OneTextIsOneRowOfItsOwnLength) {
  const VeskModel& model = tiny_model();
  const std::string text = "the cat sat on the mat";
  auto alone = model.tokenizer.encode(text, true);
  ASSERT_TRUE(alone.ok());
  auto output = run_batch(model, {text});
  ASSERT_TRUE(output.ok()) << output.error().message;
  const int64_t length = static_cast<int64_t>(alone->ids.size());
  EXPECT_EQ(length, 8);                                                           // [CLS], six words, [SEP]
  EXPECT_EQ(output->attention.shape(), (std::vector<int64_t>{1, 2, 1, length}));  // the first position's row
  ASSERT_EQ(output->encoded.size(), 1u);
  EXPECT_EQ(output->encoded[0].ids, alone->ids);
  EXPECT_EQ(output->encoded[0].attention_mask, std::vector<uint32_t>(size_t(length), 1));
  // Each attention row is a softmax: it sums to 1.
  const auto values = slice(output->attention, 0);
  // The slice holds one row for each of the two heads, so with length 8 the loop checks two rows
  // in 16 values.
  for (size_t row = 0; row < values.size(); row += size_t(length)) {
    float sum = 0;
    for (int64_t j = 0; j < length; ++j) sum += values[row + size_t(j)];
    EXPECT_NEAR(sum, 1.0f, 1e-5);
  }
}

TEST(RunBatch, PadsToTheLongestTextAndRepeatsEqualTexts) {
  const VeskModel& model = tiny_model();
  const std::vector<std::string> texts = {"cat", "the quick brown fox jump over the lazy dog", "", "cat"};
  auto output = run_batch(model, texts);
  ASSERT_TRUE(output.ok()) << output.error().message;
  const auto& shape = output->attention.shape();
  ASSERT_EQ(shape.size(), 4u);
  EXPECT_EQ(shape[0], 4);
  EXPECT_EQ(shape[1], 2);
  EXPECT_EQ(shape[2], 1);
  EXPECT_EQ(shape[3], 11);
  const uint32_t pad_id = model.tokenizer.padding()->pad_id;
  // Word counts plus [CLS] and [SEP]: 1 + 2, 9 + 2, 0 + 2 and 1 + 2. The empty text still has two
  // real tokens.
  const size_t real_lengths[] = {3, 11, 2, 3};
  for (size_t i = 0; i < texts.size(); ++i) {
    const EncodedText& e = output->encoded[i];
    ASSERT_EQ(e.ids.size(), 11u) << i;
    ASSERT_EQ(e.attention_mask.size(), 11u) << i;
    for (size_t j = 0; j < 11; ++j) {
      EXPECT_EQ(e.attention_mask[j], j < real_lengths[i] ? 1u : 0u) << i << "," << j;
      if (j >= real_lengths[i]) {
        EXPECT_EQ(e.ids[j], pad_id) << i << "," << j;
      }
    }
  }
  EXPECT_EQ(output->encoded[0].ids, output->encoded[3].ids);
  // Exact equality is intended: both rows have the same ids and the same padding within one run.
  EXPECT_EQ(slice(output->attention, 0), slice(output->attention, 3));
  EXPECT_NE(slice(output->attention, 0), slice(output->attention, 1));
}

TEST(RunBatch, TruncatesLongTextsAndRejectsAnEmptyList) {
  const VeskModel& model = tiny_model();
  // 700 words and two special tokens make 702, which is cut to the limit of 512. The short text is
  // then padded to that length.
  auto output = run_batch(model, {words(700, "cat"), "dog"});
  ASSERT_TRUE(output.ok()) << output.error().message;
  EXPECT_EQ(output->attention.shape()[3], 512);
  EXPECT_EQ(output->encoded[0].ids.size(), 512u);

  auto empty = run_batch(model, {});
  ASSERT_FALSE(empty.ok());
  // rfind with position 0 can only match at the start, so this tests for a prefix.
  EXPECT_EQ(empty.error().message.rfind("Failed to encode batch", 0), 0u);

  // These two bytes are not valid UTF-8. One bad text fails the whole batch, including the good
  // text before it.
  auto invalid = run_batch(model, {"fine", std::string("\xff\xfe", 2)});
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message.rfind("Failed to encode batch: ", 0), 0u) << invalid.error().message;
  // The model stays usable.
  EXPECT_TRUE(run_batch(model, {"fine"}).ok());
}

// Texts are ordered by rising length and packed greedily, so the last text of a run sets its
// length. A run costs count x length tokens, padding included.
TEST(PlanRuns, SortsByLengthAndCutsAtEachBound) {
  const ModelShape shape{2, 4};
  const uint64_t unbounded = UINT64_MAX;
  struct Case {
    const char* name;
    std::vector<size_t> lengths;
    BatchLimits limits;
    std::vector<size_t> order;
    std::vector<std::vector<size_t>> runs;  // count and length of each run
  };
  // The limits are, in order, memory in bytes, texts and tokens. Each is inclusive: the memory
  // case allows exactly the estimate for two texts of length 6, so the third starts a new run. A
  // text that breaks a limit by itself still gets a run of one.
  const std::vector<Case> cases = {
      {"empty", {}, {unbounded, 8, 64}, {}, {}},
      {"ties keep input order", {5, 3, 5, 1, 3}, {unbounded, 8, 64}, {3, 1, 4, 0, 2}, {{5, 5}}},
      {"text cap", {4, 4, 4, 4, 4}, {unbounded, 2, 64}, {0, 1, 2, 3, 4}, {{2, 4}, {2, 4}, {1, 4}}},
      // 3 x 3 tokens fit 9; the fourth text (length 4) makes 16.
      {"token cap", {3, 4, 3, 3, 4}, {unbounded, 8, 9}, {0, 2, 3, 1, 4}, {{3, 3}, {2, 4}}},
      {"a text above the token cap runs alone", {20, 2, 2}, {unbounded, 8, 10}, {1, 2, 0}, {{2, 2}, {1, 20}}},
      {"memory bound", {6, 6, 6}, {estimate_run_bytes(shape, 2, 6), 8, 64}, {0, 1, 2}, {{2, 6}, {1, 6}}},
      {"a text above the memory bound runs alone", {6, 6}, {1, 8, 64}, {0, 1}, {{1, 6}, {1, 6}}},
  };
  for (const Case& c : cases) {
    const BatchPlan plan = plan_runs(c.lengths, shape, c.limits);
    EXPECT_EQ(plan.order, c.order) << c.name;
    std::vector<std::vector<size_t>> runs;
    size_t next = 0;
    for (const PlannedRun& run : plan.runs) {
      // Runs must follow each other in `order` without gap or overlap.
      EXPECT_EQ(run.first, next) << c.name;
      next += run.count;
      runs.push_back({run.count, run.length});
    }
    EXPECT_EQ(runs, c.runs) << c.name;
  }
}

TEST(PlanRuns, EveryTextOnceEachRunPaddedToItsLongestAndWithinTheBounds) {
  const ModelShape shape{12, 384};
  std::vector<size_t> lengths;
  // 7919 and 510 share no factor, so the lengths step through all values from 3 to 512 in
  // scattered order. The next loop adds many short texts of 3 to 5 tokens.
  for (size_t i = 0; i < 5000; ++i) lengths.push_back(3 + (i * 7919) % 510);
  for (size_t i = 0; i < 3000; ++i) lengths.push_back(3 + i % 3);
  const BatchPlan plan = plan_runs(lengths, shape, DEFAULT_BATCH_LIMITS);
  std::vector<size_t> seen(lengths.size(), 0);
  for (const PlannedRun& run : plan.runs) {
    size_t longest = 0;
    for (size_t k = run.first; k < run.first + run.count; ++k) {
      ++seen[plan.order[k]];
      longest = std::max(longest, lengths[plan.order[k]]);
    }
    EXPECT_EQ(run.length, longest);
    // A single text may exceed the limits, since it cannot be split and must still be run.
    if (run.count > 1) {
      EXPECT_LE(run.count, DEFAULT_BATCH_LIMITS.max_texts);
      EXPECT_LE(run.count * run.length, DEFAULT_BATCH_LIMITS.max_tokens);
      EXPECT_LE(estimate_run_bytes(shape, run.count, run.length), DEFAULT_BATCH_LIMITS.max_run_bytes);
    }
  }
  EXPECT_EQ(seen, std::vector<size_t>(lengths.size(), 1));
}

TEST(EstimateRunBytes, GrowsWithEveryFactorAndSaturates) {
  const ModelShape shape{12, 384};
  const uint64_t base = estimate_run_bytes(shape, 8, 128);
  EXPECT_GT(estimate_run_bytes(shape, 9, 128), base);
  EXPECT_GT(estimate_run_bytes(shape, 8, 129), base);
  EXPECT_GT(estimate_run_bytes({13, 384}, 8, 128), base);
  EXPECT_GT(estimate_run_bytes({12, 385}, 8, 128), base);
  // The attention matrices make doubling the length more than double the estimate.
  EXPECT_GT(estimate_run_bytes(shape, 8, 256), 2 * base);
  // A product too large for 64 bits stops at the maximum. If it wrapped round, a huge run could
  // look small and pass the memory bound. In the next line, a length of 2^33 already overflows
  // when squared.
  EXPECT_EQ(estimate_run_bytes(shape, UINT64_MAX / 2, 512), UINT64_MAX);
  EXPECT_EQ(estimate_run_bytes(shape, 1, uint64_t{1} << 33), UINT64_MAX);
  // A first-position row of attention_6 holds a quarter fewer length x length bytes.
  ModelShape first_row = shape;
  first_row.first_row = true;
  // One set of matrices takes 8 x 12 x 128 x 128 x 4 = 6291456 bytes, and the first-row form must
  // save exactly half of that, 3145728.
  const uint64_t matrices = 8 * shape.heads * 128 * 128 * sizeof(float);
  EXPECT_EQ(base - estimate_run_bytes(first_row, 8, 128), matrices / 2);
  EXPECT_EQ(estimate_run_bytes(first_row, 1, uint64_t{1} << 33), UINT64_MAX);
}

TEST(ModelShape, ReadsHeadsAndHiddenSizeFromTheDeclaredOutputs) {
  const ModelShape shape = model_shape(tiny_model());
  EXPECT_EQ(shape.heads, 2u);
  EXPECT_EQ(shape.hidden, 16u);
  // This agrees with the third dimension of 1 in the attention shapes above.
  EXPECT_TRUE(shape.first_row);
}

TEST(RunPlanned, RunsEachTextOnceAmongTextsOfSimilarLength) {
  const VeskModel& model = tiny_model();
  const std::vector<std::string> texts = {words(9, "cat"), "", words(2, "dog"), words(9, "mat"), words(1, "cat"),
                                          words(3, "sat")};
  // Lengths with the two special tokens: 11, 2, 4, 11, 3, 5; three texts per run.
  const BatchLimits limits{UINT64_MAX, 3, SIZE_MAX};
  std::vector<std::vector<size_t>> rows;
  std::vector<std::vector<int64_t>> shapes;
  // Row r of the output belongs to texts[indices[r]], not to texts[r], because the plan reorders
  // the texts. The indices are copied so that they can be compared after the call.
  auto status = run_planned(model, texts, limits, [&](BatchOutput&& output, std::span<const size_t> indices) -> Status {
    rows.emplace_back(indices.begin(), indices.end());
    shapes.push_back(output.attention.shape());
    for (size_t r = 0; r < indices.size(); ++r) {
      auto alone = model.tokenizer.encode(texts[indices[r]], true);
      std::vector<uint32_t> ids = alone->ids;
      // The text encoded alone has no padding, so it is extended with id 0 to the length of its
      // run before comparing.
      ids.resize(size_t(output.attention.shape()[3]), 0);
      EXPECT_EQ(output.encoded[r].ids, ids) << indices[r];
    }
    return {};
  });
  ASSERT_TRUE(status.ok()) << status.error().message;
  // Sorted lengths 2, 3, 4 form the first run and 5, 11, 11 the second. Texts 0 and 3 tie at 11
  // and keep their input order.
  EXPECT_EQ(rows, (std::vector<std::vector<size_t>>{{1, 4, 2}, {5, 0, 3}}));
  EXPECT_EQ(shapes, (std::vector<std::vector<int64_t>>{{3, 2, 1, 4}, {3, 2, 1, 11}}));

  size_t calls = 0;
  status = run_planned(model, texts, limits, [&](BatchOutput&&, std::span<const size_t>) -> Status {
    ++calls;
    return fail("stop here");
  });
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "stop here");
  // Two runs are planned, so a single call shows that an error from the callback stops the rest,
  // and its message comes back unchanged.
  EXPECT_EQ(calls, 1u);
}

}  // namespace
}  // namespace vesk
