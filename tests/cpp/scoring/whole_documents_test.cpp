// Whole documents: counts over all of a text and vectors over windows of the encoder's
// length, with the tiny model and, when it has been built, the real one.
#include "scoring/whole_documents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "model_helpers.h"
#include "scoring/document_embedding.h"
#include "scoring/document_terms.h"
#include "scoring/document_weighting.h"
#include "scoring/word_pipeline.h"

namespace vesk {
namespace {

using testing::entries;

// `count` words cycling through `list`, in sentences.
std::string words(size_t count, const std::vector<std::string>& list) {
  std::string text;
  for (size_t k = 0; k < count; ++k) text += list[k % list.size()] + (k % 17 == 16 ? ".\n" : " ");
  return text;
}

std::vector<const VeskModel*> models() {
  std::vector<const VeskModel*> all{&testing::tiny_model()};
  if (const VeskModel* real = testing::real_model()) all.push_back(real);
  return all;
}

size_t capacity_of(const VeskModel& model) {
  return model.tokenizer.truncation()->max_length - model.tokenizer.special_token_count();
}

std::vector<uint32_t> ids_of(const VeskModel& model, const std::string& text) {
  std::vector<uint32_t> ids;
  const Status read = model.tokenizer.stream_ids(text, [&](std::span<const uint32_t> piece) -> Status {
    ids.insert(ids.end(), piece.begin(), piece.end());
    return {};
  });
  EXPECT_TRUE(read.ok());
  return ids;
}

std::map<uint32_t, uint32_t> count_map(const TermCounts& terms) {
  std::map<uint32_t, uint32_t> counts;
  for (size_t k = 0; k < terms.indices.size(); ++k) counts[terms.indices[k]] = terms.counts[k];
  return counts;
}

// `word` `count` times, one space between.
std::string repeat(const std::string& word, size_t count) {
  std::string text;
  for (size_t k = 0; k < count; ++k) text += (k ? " " : "") + word;
  return text;
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Windows are a pure plan: every window fits, starts and ends where no word is split
// (unless one word fills it), shares at least the overlap with the one before (where
// the cuts allow), moves forward, and together they reach the end unless capped.
TEST(PlanWindows, WindowsFitCutBetweenWordsOverlapAndCoverTheText) {
  struct Case {
    const char* name;
    std::vector<bool> cuts;  // size n + 1
    size_t capacity;
    WindowOptions options;
  };
  auto every = [](size_t n, size_t period) {
    std::vector<bool> cuts(n + 1);
    for (size_t k = 0; k <= n; ++k) cuts[k] = k % period == 0;
    return cuts;
  };
  std::vector<bool> irregular(400);
  uint32_t state = 7;
  for (size_t k = 0; k < irregular.size(); ++k) {
    state = state * 1664525u + 1013904223u;
    irregular[k] = (state >> 28) % 3 != 0;
  }
  std::vector<bool> long_word = every(100, 1);
  std::fill(long_word.begin() + 20, long_word.begin() + 60, false);  // a 41-id word from 19
  const Case cases[] = {
      {"empty text", {true}, 10, {3, 8}},
      {"fits one window", every(10, 1), 10, {3, 8}},
      {"every id a word", every(95, 1), 10, {3, 100}},
      {"three-piece words", every(99, 3), 10, {4, 100}},
      {"irregular words", irregular, 37, {9, 100}},
      {"a word longer than a window", long_word, 16, {5, 100}},
      {"capped", every(500, 1), 10, {2, 4}},
      {"overlap as large as the window", every(60, 2), 10, {10, 100}},
      {"a one-id window", every(5, 1), 1, {3, 100}},
      {"no window allowed", every(60, 2), 10, {3, 0}},
      {"ids that stop inside a word", every(61, 3), 10, {3, 100}},
      {"a short start of a text that goes on", every(7, 3), 10, {3, 100}},
  };
  for (const Case& c : cases) {
    const size_t n = c.cuts.size() - 1;
    const std::vector<TokenWindow> windows = plan_windows(c.cuts, c.capacity, c.options);
    ASSERT_FALSE(windows.empty()) << c.name;
    EXPECT_LE(windows.size(), std::max<size_t>(c.options.max_windows, 1)) << c.name;
    EXPECT_EQ(windows.front().first, 0u) << c.name;
    const bool capped = windows.size() == std::max<size_t>(c.options.max_windows, 1);
    if (!capped) {
      // The end, or the last cut before it where the ids stop inside a word.
      size_t last_cut = n;
      while (last_cut > windows.back().first + 1 && !c.cuts[last_cut]) --last_cut;
      EXPECT_EQ(windows.back().first + windows.back().count, last_cut) << c.name;
    }
    if (n <= c.capacity) {
      EXPECT_EQ(windows.size(), 1u) << c.name;
    }
    const size_t overlap = std::min(c.options.overlap, c.capacity / 2);
    for (size_t w = 0; w < windows.size(); ++w) {
      const TokenWindow& window = windows[w];
      const size_t end = window.first + window.count;
      EXPECT_LE(window.count, c.capacity) << c.name << " window " << w;
      EXPECT_EQ(window.count > 0, n > 0) << c.name << " window " << w;
      // Inside one word only when the word alone is longer than the window.
      const bool word_fills = window.count == c.capacity &&
                              std::none_of(c.cuts.begin() + static_cast<ptrdiff_t>(window.first) + 1,
                                           c.cuts.begin() + static_cast<ptrdiff_t>(end), [](bool b) { return b; });
      if (!word_fills) {
        EXPECT_TRUE(end == n || c.cuts[end]) << c.name << " window " << w;
      }
      if (w == 0) continue;
      const TokenWindow& before = windows[w - 1];
      const size_t before_end = before.first + before.count;
      EXPECT_GT(window.first, before.first) << c.name << " window " << w;
      EXPECT_LE(window.first, before_end) << c.name << " window " << w;
      EXPECT_TRUE(c.cuts[window.first] || before.count == c.capacity) << c.name << " window " << w;
      // The overlap is kept whenever a cut allows it.
      bool cut_in_reach = false;
      for (size_t k = before.first + 1; k + overlap <= before_end; ++k) cut_in_reach = cut_in_reach || c.cuts[k];
      if (cut_in_reach) {
        EXPECT_GE(before_end - window.first, overlap) << c.name << " window " << w;
      }
    }
  }
  EXPECT_EQ(plan_windows(every(30, 1), 0, {3, 8}).size(), 1u);
  EXPECT_EQ(plan_windows(every(30, 1), 0, {3, 8})[0].count, 0u);
}

// A text that fits one window gets exactly the vector and counts of
// embed_documents_counted (the first window's); several such texts keep their order.
TEST(WholeDocuments, ATextOfOneWindowIsEmbeddedAndCountedAsBefore) {
  for (const VeskModel* model : models()) {
    std::vector<std::string> texts{"", "the of and", "the running cats sat on the mat", "unbelievable [SEP] wing"};
    for (std::string& text : testing::cranfield_documents(40)) {
      if (ids_of(*model, text).size() <= capacity_of(*model)) texts.push_back(std::move(text));
    }
    texts.push_back(repeat("wing", capacity_of(*model)));  // exactly one window's ids
    ASSERT_EQ(ids_of(*model, texts.back()).size(), capacity_of(*model));
    auto whole = embed_whole_documents(*model, texts, DEFAULT_WINDOWS, nullptr);
    auto before = embed_documents_counted(*model, texts, true, nullptr);
    ASSERT_TRUE(whole.ok() && before.ok());
    ASSERT_EQ(whole->vectors.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      const SparseEmbedding& vector = before->vectors[i];
      EXPECT_EQ(whole->vectors[i].indices, vector.indices) << i;
      ASSERT_EQ(whole->vectors[i].values.size(), vector.values.size()) << i;
      for (size_t k = 0; k < vector.values.size(); ++k) {
        EXPECT_TRUE(same_bits(whole->vectors[i].values[k], vector.values[k])) << i;
      }
      EXPECT_EQ(whole->terms[i].indices, before->terms[i].indices) << i;
      EXPECT_EQ(whole->terms[i].counts, before->terms[i].counts) << i;
      EXPECT_EQ(whole->terms[i].length, before->terms[i].length) << i;
    }
  }
}

// The counts of a long text are those of its parts added up, each word counted once
// though the windows overlap, the indices in the order of first occurrence.
TEST(WholeDocuments, CountsCoverTheWholeTextOnce) {
  for (const VeskModel* model : models()) {
    const std::string part =
        "The unbelievable running cats sat on the wing; a study of flow, "
        "and of 12 boundary layers [SEP] ##ing. ";
    auto counted = embed_documents_counted(*model, {part}, true, nullptr);
    ASSERT_TRUE(counted.ok());
    const TermCounts* one = &counted->terms[0];
    ASSERT_GT(one->length, 5u);
    for (size_t repeats : {size_t{2}, size_t{40}, size_t{3000}}) {
      std::string text;
      for (size_t k = 0; k < repeats; ++k) text += part;
      auto whole = embed_whole_documents(*model, {text}, DEFAULT_WINDOWS, nullptr);
      ASSERT_TRUE(whole.ok()) << whole.error().message;
      const TermCounts& terms = whole->terms[0];
      EXPECT_EQ(terms.indices, one->indices) << repeats;
      EXPECT_EQ(terms.length, one->length * repeats) << repeats;
      ASSERT_EQ(terms.counts.size(), one->counts.size());
      for (size_t k = 0; k < terms.counts.size(); ++k) EXPECT_EQ(terms.counts[k], one->counts[k] * repeats) << repeats;
    }
  }
}

// Words past the first window are in the vector and the counts; no window splits a
// word (a split would give a stem that is no word of the text), and every value is
// the largest the stem has in the windows that hold it.
TEST(WholeDocuments, ALongTextsTailIsEmbeddedEachStemAtItsStrongest) {
  for (const VeskModel* model : models()) {
    const std::vector<std::string> head_words{"cats", "running", "the", "unbelievable", "wing", "pressure", "flow"};
    const std::vector<std::string> tail_words{"zebra", "quantum", "lattice", "ocean", "unbelievable"};
    const std::string text = words(700, head_words) + words(300, tail_words) + " meteor";
    const std::vector<std::string> texts{text, "a short wing", text.substr(0, text.size() / 2)};
    auto whole = embed_whole_documents(*model, texts, DEFAULT_WINDOWS, nullptr);
    ASSERT_TRUE(whole.ok()) << whole.error().message;
    const auto vector = entries(whole->vectors[0]);
    const auto counts = count_map(whole->terms[0]);
    for (const char* tail : {"zebra", "quantum", "lattice", "ocean", "meteor"}) {
      const uint32_t index = word_index(model->stemmer.stem(tail));
      EXPECT_TRUE(vector.contains(index)) << tail;
      EXPECT_TRUE(counts.contains(index)) << tail;
    }
    EXPECT_EQ(counts.at(word_index("meteor")), 1u);
    for (const auto& [index, value] : vector) EXPECT_TRUE(counts.contains(index)) << index;

    // Each window weighed alone: the whole text's value of a stem is its largest.
    const std::vector<uint32_t> ids = ids_of(*model, text);
    std::vector<bool> cuts(ids.size() + 1, true);
    for (size_t k = 0; k < ids.size(); ++k) {
      cuts[k] = piece_role(*model->tokenizer.id_to_token(ids[k]), model->special_tokens) == PieceRole::Starts;
    }
    const std::vector<TokenWindow> windows = plan_windows(cuts, capacity_of(*model), DEFAULT_WINDOWS);
    ASSERT_GT(windows.size(), 2u);
    std::vector<EncodedText> encoded;
    for (const TokenWindow& window : windows) {
      auto wrapped = model->tokenizer.wrap_ids(
          std::vector<uint32_t>(ids.begin() + static_cast<ptrdiff_t>(window.first),
                                ids.begin() + static_cast<ptrdiff_t>(window.first + window.count)));
      encoded.push_back(EncodedText{wrapped.ids, wrapped.attention_mask});
    }
    std::vector<std::map<uint32_t, float>> alone(windows.size());
    const DocumentRules rules = document_rules(*model);
    auto weigh = [&](BatchOutput&& output, std::span<const size_t> rows) -> Status {
      const auto& shape = output.attention.shape();
      const AttentionView view{output.attention.data(), size_t(shape[0]), size_t(shape[1]), size_t(shape[2]),
                               size_t(shape[3])};
      for (size_t row = 0; row < rows.size(); ++row) {
        alone[rows[row]] =
            entries(weigh_document(view, row, output.encoded[row].ids, output.encoded[row].attention_mask, rules));
      }
      return {};
    };
    ASSERT_TRUE(run_planned_encoded(*model, encoded, DEFAULT_BATCH_LIMITS, weigh).ok());
    std::map<uint32_t, float> strongest;
    size_t in_several = 0;
    for (const auto& window : alone) {
      for (const auto& [index, value] : window) {
        auto [entry, inserted] = strongest.try_emplace(index, value);
        if (!inserted) ++in_several;
        entry->second = std::max(entry->second, value);
      }
    }
    EXPECT_GT(in_several, 0u);
    ASSERT_EQ(vector.size(), strongest.size());
    for (const auto& [index, value] : strongest) EXPECT_TRUE(same_bits(vector.at(index), value)) << index;
    EXPECT_TRUE(std::is_sorted(whole->vectors[0].indices.begin(), whole->vectors[0].indices.end()));
  }
}

// The windows a text may use are capped: past them the counts go on, the vector not.
TEST(WholeDocuments, WindowsPastTheCapAddCountsOnly) {
  const VeskModel& model = testing::tiny_model();
  const std::string text = words(2000, {"wing", "flow", "lift"}) + " zebra";
  for (size_t max_windows : {size_t{1}, size_t{3}, size_t{1000}}) {
    auto whole = embed_whole_documents(model, {text}, WindowOptions{16, max_windows}, nullptr);
    ASSERT_TRUE(whole.ok()) << whole.error().message;
    EXPECT_TRUE(count_map(whole->terms[0]).contains(word_index("zebra")));
    EXPECT_EQ(entries(whole->vectors[0]).contains(word_index("zebra")), max_windows == 1000) << max_windows;
  }
  // One window is the first window alone, as embed_documents sees the text when the
  // window ends between two words.
  const std::string cut_between = repeat("wing", capacity_of(model)) + " " + repeat("flow", 100);
  auto capped = embed_whole_documents(model, {cut_between}, WindowOptions{16, 1}, nullptr);
  auto before = embed_documents(model, {cut_between});
  ASSERT_TRUE(capped.ok() && before.ok());
  EXPECT_EQ(entries(capped->vectors[0]), entries((*before)[0]));
}

TEST(WholeDocuments, FailuresProgressAndCancelling) {
  const VeskModel& model = testing::tiny_model();
  auto bad = embed_whole_documents(model, {"fine", "a\xff"}, DEFAULT_WINDOWS, nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "Failed to encode batch: input is not valid UTF-8");
  auto none = embed_whole_documents(model, {}, DEFAULT_WINDOWS, nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->vectors.empty() && none->terms.empty());

  // Small runs: a long text's windows are spread over several of them.
  std::vector<std::string> texts;
  for (size_t k = 0; k < 12; ++k) texts.push_back(words(k % 3 == 0 ? 900 : 20 + k, {"wing", "flow", "study"}));
  std::vector<size_t> reported;
  auto progressed = embed_whole_documents(
      model, texts, DEFAULT_WINDOWS, nullptr, [&](size_t done) { reported.push_back(done); },
      BatchLimits{UINT64_MAX, 3, 1u << 20});
  ASSERT_TRUE(progressed.ok());
  ASSERT_GT(reported.size(), 1u);
  EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
  EXPECT_EQ(std::adjacent_find(reported.begin(), reported.end()), reported.end());  // each call reports progress
  EXPECT_EQ(reported.back(), texts.size());
  auto at_once = embed_whole_documents(model, texts, DEFAULT_WINDOWS, nullptr);
  ASSERT_TRUE(at_once.ok());
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(entries(progressed->vectors[i]), entries(at_once->vectors[i]));

  RunControl control;
  control.cancel();
  auto cancelled = embed_whole_documents(model, texts, DEFAULT_WINDOWS, &control);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message, CANCELLED_MESSAGE);
}

}  // namespace
}  // namespace vesk
