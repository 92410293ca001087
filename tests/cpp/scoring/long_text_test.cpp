// A text longer than the model can see gives, by every method, exactly what the text
// of its first words gives: the words past the encoder's limit take no part.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "model_helpers.h"
#include "scoring/document_embedding.h"
#include "scoring/query_embedding.h"
#include "scoring/term_counts.h"
#include "scoring/word_explanation.h"

namespace vesk {
namespace {

// `count` words cycling through a small list, so that the text's words repeat.
std::string words(size_t count, const std::vector<std::string>& list) {
  std::string text;
  // Every 17th word, first at k = 16, ends a sentence and a line, so the texts also contain
  // punctuation and newlines.
  for (size_t k = 0; k < count; ++k) text += list[k % list.size()] + (k % 17 == 16 ? ".\n" : " ");
  return text;
}

// Stricter than ==, which treats 0.0 and -0.0 as equal, and unlike == it accepts a NaN that has
// the same bits.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_same_vectors(const SparseEmbedding& got, const SparseEmbedding& want, const char* method) {
  const auto got_entries = testing::entries(got);
  const auto want_entries = testing::entries(want);
  // The loop tests only the first iterator against its end, so unequal sizes must stop here. Both
  // maps are ordered by index, which lets the entries be compared in pairs.
  ASSERT_EQ(got_entries.size(), want_entries.size()) << method;
  for (auto g = got_entries.begin(), w = want_entries.begin(); g != got_entries.end(); ++g, ++w) {
    EXPECT_EQ(g->first, w->first) << method;
    EXPECT_TRUE(same_bits(g->second, w->second)) << method << " " << g->first;
  }
}

// Calls each method once with the first words alone and once with the tail appended, and requires
// equal results. The short call is the reference, so no expected values are stored and the same
// check serves any model.
void expect_long_text_costs_its_first_words(const VeskModel& model) {
  // 700 words are more tokens than any encoder here sees; the tail holds words of its own.
  const std::string first_words =
      words(700, {"cats", "running", "the", "unbelievable", "wing", "pressure", "sat", "flow", "a", "boundary"});
  // None of these six words occurs in the first list, so a tail word that slipped through would
  // add an entry of its own and not just alter an existing one.
  const std::string tail = " " + words(400'000, {"zebra", "quantum", "xylophone", "meteor", "lattice", "ocean"});
  const std::string long_text = first_words + tail;
  // The second text is the same in both lists: its result must not change because a very long text
  // shares the call.
  const std::vector<std::string> short_texts{first_words, "a short one"};
  const std::vector<std::string> long_texts{long_text, "a short one"};

  auto short_documents = embed_documents(model, short_texts);
  auto long_documents = embed_documents(model, long_texts);
  ASSERT_TRUE(short_documents.ok() && long_documents.ok());
  // Guards against a comparison of two empty vectors, which would pass without showing anything.
  ASSERT_FALSE((*short_documents)[0].indices.empty());
  for (size_t i = 0; i < short_texts.size(); ++i) {
    expect_same_vectors((*long_documents)[i], (*short_documents)[i], "embed_documents");
  }

  auto short_queries = embed_queries(model, short_texts);
  auto long_queries = embed_queries(model, long_texts);
  ASSERT_TRUE(short_queries.ok() && long_queries.ok());
  for (size_t i = 0; i < short_texts.size(); ++i) {
    // Compares the lists as they stand, so the order of the entries has to match too, unlike the
    // document check, which goes through ordered maps.
    EXPECT_EQ((*long_queries)[i].indices, (*short_queries)[i].indices) << "embed_queries";
    EXPECT_EQ((*long_queries)[i].values, (*short_queries)[i].values) << "embed_queries";
  }

  auto short_counts = count_terms(model, short_texts);
  auto long_counts = count_terms(model, long_texts);
  ASSERT_TRUE(short_counts.ok() && long_counts.ok());
  for (size_t i = 0; i < short_texts.size(); ++i) {
    EXPECT_EQ((*long_counts)[i].indices, (*short_counts)[i].indices) << "count_terms";
    EXPECT_EQ((*long_counts)[i].counts, (*short_counts)[i].counts) << "count_terms";
    // The length must also ignore the tail; counting the whole text would show here even where the
    // terms and their counts agree.
    EXPECT_EQ((*long_counts)[i].length, (*short_counts)[i].length) << "count_terms";
  }

  auto short_explained = explain_words(model, first_words);
  auto long_explained = explain_words(model, long_text);
  ASSERT_TRUE(short_explained.ok() && long_explained.ok());
  // Words past the limit must not be listed at all, not even as dropped ones. Equal sizes also
  // make the shared index below valid.
  ASSERT_EQ(long_explained->size(), short_explained->size());
  for (size_t k = 0; k < short_explained->size(); ++k) {
    const WordExplanation& got = (*long_explained)[k];
    const WordExplanation& want = (*short_explained)[k];
    EXPECT_EQ(got.word, want.word);
    EXPECT_EQ(got.pieces, want.pieces);
    EXPECT_EQ(got.kept, want.kept);
    EXPECT_EQ(got.index, want.index);
    EXPECT_TRUE(same_bits(got.value, want.value)) << got.word;
  }
}

TEST(LongText, CostsWhatItsFirstWordsCostTinyModel) { expect_long_text_costs_its_first_words(testing::tiny_model()); }

TEST(LongText, CostsWhatItsFirstWordsCostRealModel) {
  const VeskModel* model = testing::real_model();
  if (model == nullptr) GTEST_SKIP() << "the model repository has not been built";
  expect_long_text_costs_its_first_words(*model);
}

}  // namespace
}  // namespace vesk
