#include "scoring/batch_inference.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "model_helpers.h"

namespace vesk {
namespace {

using testing::tiny_model;

// Row-major size of text i's slice of an attention tensor.
size_t slice_size(const std::vector<int64_t>& shape) { return size_t(shape[1] * shape[2] * shape[3]); }

std::vector<float> slice(const AttentionTensor& attention, size_t text) {
  const size_t size = slice_size(attention.shape());
  const float* first = attention.data() + text * size;
  return std::vector<float>(first, first + size);
}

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
  EXPECT_EQ(length, 8);  // [CLS], six words, [SEP]
  EXPECT_EQ(output->attention.shape(), (std::vector<int64_t>{1, 2, length, length}));
  ASSERT_EQ(output->encoded.size(), 1u);
  EXPECT_EQ(output->encoded[0].ids, alone->ids);
  EXPECT_EQ(output->encoded[0].attention_mask, std::vector<uint32_t>(size_t(length), 1));
  // Each attention row is a softmax: it sums to 1.
  const auto values = slice(output->attention, 0);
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
  EXPECT_EQ(shape[2], 11);
  EXPECT_EQ(shape[3], 11);
  const uint32_t pad_id = model.tokenizer.padding()->pad_id;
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
  EXPECT_EQ(slice(output->attention, 0), slice(output->attention, 3));
  EXPECT_NE(slice(output->attention, 0), slice(output->attention, 1));
}

TEST(RunBatch, TruncatesLongTextsAndRejectsAnEmptyList) {
  const VeskModel& model = tiny_model();
  auto output = run_batch(model, {words(700, "cat"), "dog"});
  ASSERT_TRUE(output.ok()) << output.error().message;
  EXPECT_EQ(output->attention.shape()[2], 512);
  EXPECT_EQ(output->encoded[0].ids.size(), 512u);

  auto empty = run_batch(model, {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message.rfind("Failed to encode batch", 0), 0u);

  auto invalid = run_batch(model, {"fine", std::string("\xff\xfe", 2)});
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message.rfind("Failed to encode batch: ", 0), 0u) << invalid.error().message;
  // The model stays usable.
  EXPECT_TRUE(run_batch(model, {"fine"}).ok());
}

TEST(PlanGroups, KeepsEachGroupWithinTheBound) {
  struct Case {
    std::vector<size_t> lengths;
    uint64_t heads;
    uint64_t bound;
    std::vector<size_t> groups;
  };
  const std::vector<Case> cases = {
      {{}, 2, 100, {}},
      {{4, 4, 4}, 2, 3 * 2 * 16 * 4, {3}},          // exactly at the bound: one run
      {{4, 4, 4}, 2, 3 * 2 * 16 * 4 - 1, {2, 1}},   // one byte less: split
      {{2, 2, 8, 2}, 1, 2 * 64 * 4, {2, 2}},        // the long text widens its group
      {{9, 1, 1}, 1, 8, {1, 2}},                     // a text above the bound runs alone
      {{9, 9}, 1, 4, {1, 1}},
      {{3, 3, 3, 3, 3}, 1, 2 * 9 * 4, {2, 2, 1}},
      {{512}, 12, UINT64_MAX, {1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_groups(c.lengths, c.heads, c.bound), c.groups) << c.lengths.size() << " texts, bound " << c.bound;
  }
}

TEST(RunBatches, OneGroupEqualsRunBatchAndGroupsArePaddedAlone) {
  const VeskModel& model = tiny_model();
  const std::vector<std::string> texts = {"cat", "the quick brown fox jump over the lazy dog", "dog sat", "mat"};
  auto whole = run_batch(model, texts);
  ASSERT_TRUE(whole.ok());

  size_t calls = 0;
  auto status = run_batches(model, texts, MAX_ATTENTION_BYTES, [&](BatchOutput&& output, size_t first) -> Status {
    ++calls;
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(output.attention.shape(), whole->attention.shape());
    for (size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(output.encoded[i].ids, whole->encoded[i].ids);
      EXPECT_EQ(output.encoded[i].attention_mask, whole->encoded[i].attention_mask);
      EXPECT_EQ(slice(output.attention, i), slice(whole->attention, i)) << i;
    }
    return {};
  });
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(calls, 1u);

  // Lengths 3, 11, 4, 3 with two heads: a bound of 2 x 2 x 11 x 11 floats makes the
  // groups {cat, long}, {dog sat, mat}.
  std::vector<std::pair<size_t, std::vector<int64_t>>> seen;
  status = run_batches(model, texts, 2 * 2 * 11 * 11 * 4, [&](BatchOutput&& output, size_t first) -> Status {
    seen.emplace_back(first, output.attention.shape());
    auto alone = run_batch(model, std::vector<std::string>(texts.begin() + ptrdiff_t(first),
                                                           texts.begin() + ptrdiff_t(first + output.encoded.size())));
    EXPECT_TRUE(alone.ok());
    for (size_t i = 0; i < output.encoded.size(); ++i) {
      EXPECT_EQ(output.encoded[i].ids, alone->encoded[i].ids);
      EXPECT_EQ(slice(output.attention, i), slice(alone->attention, i));
    }
    return {};
  });
  ASSERT_TRUE(status.ok()) << status.error().message;
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::pair<size_t, std::vector<int64_t>>{0, {2, 2, 11, 11}}));
  EXPECT_EQ(seen[1], (std::pair<size_t, std::vector<int64_t>>{2, {2, 2, 4, 4}}));

  // A consumer's failure ends the run with its error.
  calls = 0;
  status = run_batches(model, texts, 2 * 2 * 11 * 11 * 4, [&](BatchOutput&&, size_t) -> Status {
    ++calls;
    return fail("stop here");
  });
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "stop here");
  EXPECT_EQ(calls, 1u);
}

}  // namespace
}  // namespace vesk
