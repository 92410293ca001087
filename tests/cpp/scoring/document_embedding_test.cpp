/*
 * Tests document embedding from text to sparse vector, mostly on the tiny model and, where
 * available, on the real model with Cranfield texts. Index sets are checked against hashed stems
 * or against what embed_queries gives for the same texts, since both paths must name the same
 * words. Weights are checked separately: their range, their dependence on alpha, and their
 * independence from the other texts in the call. Models come from shared helpers that keep them
 * for the process, so a test must leave them usable.
 */
#include "scoring/document_embedding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <ranges>
#include <set>
#include <string>
#include <vector>

#include "model_helpers.h"
#include "scoring/batch_inference.h"
#include "scoring/query_embedding.h"
#include "scoring/word_pipeline.h"
#include "stemmer_faults.h"

namespace vesk {
namespace {

using testing::entries;
using testing::tiny_model;

// Drops the weights, so that a document and a query can be compared by their words alone.
std::set<uint32_t> index_set(const SparseEmbedding& e) { return {e.indices.begin(), e.indices.end()}; }

// The binding turns std::bad_alloc into its "Out of memory" error, as for any
// allocation; neither path may hash the word unstemmed instead.
TEST(EmbedDocuments, AStemmerOutOfMemoryFailsDocumentsAndQueries) {
  using Embed = Result<std::vector<SparseEmbedding>> (*)(const VeskModel&, const std::vector<std::string>&);
  // Lambdas without captures convert to the plain function pointer type. They are needed because
  // both functions also take an optional control, and default arguments are not part of a
  // function's type.
  for (Embed embed : {Embed{[](const VeskModel&m, const std::vector<std::string>&t) { return embed_documents(m, t); }},
                      Embed{[](const VeskModel&m, const std::vector<std::string>&t) { return embed_queries(m, t); }}}) {
    // Fetched before the fault is switched on, so that a first-use build never runs with the
    // stemmer failing.
    const VeskModel& model = tiny_model();
    {
      // The guard sets a process-wide flag that makes the wrapped sb_stemmer_stem return null. The
      // inner scope ends it, so the retry below stems normally again.
      testing::FailingStemmer failing;
      EXPECT_THROW((void)embed(model, {"the running cats"}), std::bad_alloc);
    }
    auto again = embed(model, {"the running cats"});
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_TRUE(index_set((*again)[0]).contains(word_index("run")));
  }
}

TEST(EmbedDocuments, EmptyListGivesEmptyResult) {
  auto result = embed_documents(tiny_model(), {});
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_TRUE(result->empty());
}

TEST(EmbedDocuments, OneVectorPerTextInInputOrder) {
  const VeskModel& model = tiny_model();
  // Text 4 repeats text 0 to show that equal texts give equal vectors, and text 5 holds three
  // forms that share the stem "run". The empty and stopword-only texts between them must still
  // keep their places in the result.
  const std::vector<std::string> texts = {"cat", "", "the of and", "dog dog", "cat", "running runs run ."};
  auto result = embed_documents(model, texts);
  ASSERT_TRUE(result.ok()) << result.error().message;
  ASSERT_EQ(result->size(), texts.size());
  EXPECT_EQ(index_set((*result)[0]), (std::set<uint32_t>{word_index("cat")}));
  EXPECT_TRUE((*result)[1].indices.empty());
  EXPECT_TRUE((*result)[1].values.empty());
  EXPECT_TRUE((*result)[2].indices.empty());  // stopwords only
  EXPECT_EQ(index_set((*result)[3]), (std::set<uint32_t>{word_index("dog")}));
  EXPECT_EQ(entries((*result)[0]), entries((*result)[4]));  // the same text twice
  EXPECT_EQ(index_set((*result)[5]), (std::set<uint32_t>{word_index("run")}));
  for (const auto& embedding : *result) {
    // The map is a temporary, but the view takes ownership of it, so it lives as long as the loop.
    // With alpha 0.5, even a weight of 1 gives only sqrt(ln 2), about 0.83.
    for (float value : entries(embedding) | std::views::values) {
      EXPECT_GT(value, 0.0f);
      EXPECT_LT(value, 1.0f);  // attention weights sum to at most 1 per text
    }
  }
}

TEST(EmbedDocuments, AlphaZeroGivesOnesAndAlphaOneTheLogarithm) {
  const std::vector<std::string> texts = {"the quick brown fox jump over the lazy dog"};
  // Each alpha has its own model, and the three differ in nothing else, so the raw word weights
  // behind the three results are the same.
  auto half = embed_documents(tiny_model(0.5f), texts);
  auto one = embed_documents(tiny_model(1.0f), texts);
  auto zero = embed_documents(tiny_model(0.0f), texts);
  ASSERT_TRUE(half.ok() && one.ok() && zero.ok());
  const auto half_entries = entries((*half)[0]);
  const auto one_entries = entries((*one)[0]);
  const auto zero_entries = entries((*zero)[0]);
  ASSERT_EQ(half_entries.size(), 7u);  // every word but "the"
  ASSERT_EQ(one_entries.size(), half_entries.size());
  ASSERT_EQ(zero_entries.size(), half_entries.size());
  // Alpha 1 leaves the bare logarithm, so the other two results follow from it: a weight of 0.5
  // gives 0.405 at alpha 1, its square root 0.637 at alpha 0.5, and 1 at alpha 0. The lookups with
  // at() also fail the test if a model dropped a word.
  for (const auto& [index, value] : one_entries) {
    EXPECT_EQ(zero_entries.at(index), 1.0f);
    EXPECT_EQ(half_entries.at(index), std::pow(value, 0.5f));
  }
}

TEST(EmbedDocuments, QueryIndicesMeetDocumentIndices) {
  const std::vector<std::string> texts = {"The cats ran after the dogs, unbelievable!",
                                          "Running models of slipstream boundary-layer flows",
                                          "experimental investigation of the aerodynamics of a wing in a slipstream ."};
  auto documents = embed_documents(tiny_model(), texts);
  auto queries = embed_queries(tiny_model(), texts);
  ASSERT_TRUE(documents.ok() && queries.ok());
  for (size_t i = 0; i < texts.size(); ++i) {
    // Without this check, two empty index sets would count as a match below.
    EXPECT_FALSE((*queries)[i].indices.empty()) << texts[i];
    // Only the indices can agree: query values are all 1, while document values come from
    // attention.
    EXPECT_EQ(index_set((*documents)[i]), index_set((*queries)[i])) << texts[i];
  }
}

TEST(EmbedDocuments, RealModelRunsCranfieldDocuments) {
  const VeskModel* model = testing::real_model();
  if (model == nullptr) GTEST_SKIP() << "real model repository not built";
  const auto texts = testing::cranfield_documents(8);
  if (texts.empty()) GTEST_SKIP() << "the Cranfield collection is missing";
  auto documents = embed_documents(*model, texts);
  auto queries = embed_queries(*model, texts);
  ASSERT_TRUE(documents.ok()) << documents.error().message;
  ASSERT_TRUE(queries.ok());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_GT((*documents)[i].indices.size(), 5u);
    EXPECT_EQ(index_set((*documents)[i]), index_set((*queries)[i]));
  }
}

// Each text's vector is the same, bit for bit, whether it is embedded alone or among
// many texts of other lengths that the call sorts, groups and pads together.
TEST(EmbedDocuments, AVectorDoesNotDependOnTheOtherTextsOfTheCall) {
  std::vector<std::string> texts = testing::cranfield_documents(90);
  if (texts.empty()) GTEST_SKIP() << "the Cranfield collection is missing";
  ASSERT_EQ(texts.size(), 90u);
  // Adds 20 texts of three documents each, for i = 0, 2, ... 38. The largest index used is 38 + 50
  // = 88, which is why 90 documents are required above.
  for (size_t i = 0; i + 1 < 40; i += 2) texts.push_back(texts[i] + " " + texts[i + 1] + " " + texts[i + 50]);
  std::string very_long;  // beyond the tokenizer's limit: truncated
  for (size_t i = 0; i < 12; ++i) very_long += texts[i] + " ";
  // The list copies its strings before the first insert, so texts[7] here is the original document
  // 7 and appears twice in the call.
  for (const std::string& extra : {std::string("w17"), std::string("wing 3"), std::string(""),
                                   std::string("the of and"), std::string("slipstream"), very_long, texts[7]}) {
    // Scatters the extras over the first 61 places, so that short, empty and very long texts sit
    // among ordinary ones. With 110 texts the first goes to 770 % 61 = 38, the next, with 111, to
    // 777 % 61 = 45.
    texts.insert(texts.begin() + ptrdiff_t((texts.size() * 7) % 61), extra);
  }
  struct Model {
    const char* name;
    const VeskModel* model;
  };
  for (const Model& m : {Model{"tiny", &tiny_model()}, Model{"real", testing::real_model()}}) {
    if (m.model == nullptr) continue;  // the real repository is not built
    SCOPED_TRACE(m.name);
    auto together = embed_documents(*m.model, texts);
    ASSERT_TRUE(together.ok()) << together.error().message;
    ASSERT_EQ(together->size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      // A call with a single text has no longer neighbour to be padded to, which makes it the
      // reference.
      auto alone = embed_documents(*m.model, {texts[i]});
      ASSERT_TRUE(alone.ok());
      EXPECT_EQ(entries((*together)[i]), entries((*alone)[0])) << "text " << i;
    }
  }
}

}  // namespace
}  // namespace vesk
