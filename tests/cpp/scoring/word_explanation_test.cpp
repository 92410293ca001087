/*
 * Checks that explain_words lists the words of a text in order, each with its pieces and whether
 * it was kept, and for kept words the stem, index and value. One sentence is compared with a table
 * written by hand. For real documents the explanation is folded back into a vector and counts,
 * which must equal what embed_documents and count_text_terms give for the same text.
 */
#include "scoring/word_explanation.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "model_helpers.h"
#include "scoring/document_embedding.h"
#include "scoring/term_counts.h"
#include "scoring/word_pipeline.h"

namespace vesk {
namespace {

using testing::entries;
using testing::tiny_model;

TEST(ExplainWords, EveryWordInOrderWithItsPiecesAndFate) {
  struct Expected {
    std::string word;
    std::vector<std::string> pieces;
    bool kept;
    std::string stem;
  };
  // Pieces keep their "##" marks while the word is joined without them and in lower case, so "The"
  // is listed as "the". The empty stems of dropped words are placeholders and are not compared.
  const std::vector<Expected> expected = {
      {"the", {"the"}, false, ""},
      {"unbelievable", {"un", "##believ", "##able"}, true, "unbeliev"},
      {"cats", {"cat", "##s"}, true, "cat"},
      {",", {","}, false, ""},
      {"running", {"run", "##ning"}, true, "run"},
      {"cat", {"cat"}, true, "cat"},
      {"!", {"!"}, false, ""},
  };
  const std::string text = "The unbelievable cats, running cat!";
  auto explained = explain_words(tiny_model(), text);
  auto embedded = embed_documents(tiny_model(), {text});
  ASSERT_TRUE(explained.ok() && embedded.ok());
  const std::map<uint32_t, float> vector = entries((*embedded)[0]);
  ASSERT_EQ(explained->size(), expected.size());
  for (size_t k = 0; k < expected.size(); ++k) {
    const WordExplanation& got = (*explained)[k];
    EXPECT_EQ(got.word, expected[k].word);
    EXPECT_EQ(got.pieces, expected[k].pieces) << got.word;
    EXPECT_EQ(got.kept, expected[k].kept) << got.word;
    if (!got.kept) continue;
    EXPECT_EQ(got.stem, expected[k].stem);
    EXPECT_EQ(got.index, word_index(expected[k].stem));
    // Asserted, because at() below throws when the index is missing.
    ASSERT_TRUE(vector.contains(got.index)) << got.word;
    EXPECT_EQ(got.value, vector.at(got.index)) << got.word;  // bit-identical
  }
  // Both occurrences of "cat" carry the one value the vector keeps: the stronger.
  EXPECT_EQ((*explained)[2].value, (*explained)[5].value);
}

TEST(ExplainWords, TextsWithoutWords) {
  // "[SEP]" written in a text is read as the special token, which belongs to no word. Having no
  // words is a success with an empty list, not an error.
  for (const std::string text : {"", "[SEP]", "   "}) {
    auto explained = explain_words(tiny_model(), text);
    ASSERT_TRUE(explained.ok()) << explained.error().message;
    EXPECT_TRUE(explained->empty()) << text;
  }
}

TEST(ExplainWords, AgreesWithDocumentVectorsAndTermCountsOnCranfield) {
  const std::vector<std::string> texts = testing::cranfield_documents(25);
  if (texts.empty()) GTEST_SKIP() << "the Cranfield collection is missing";
  for (const std::string& text : texts) {
    auto explained = explain_words(tiny_model(), text);
    auto embedded = embed_documents(tiny_model(), {text});
    auto terms = count_text_terms(tiny_model(), text);
    ASSERT_TRUE(explained.ok() && embedded.ok() && terms.ok());
    const std::map<uint32_t, float> vector = entries((*embedded)[0]);
    // Rebuilt from the kept words alone: the vector, the indices in order of first occurrence, and
    // how often each occurs.
    std::map<uint32_t, float> from_words;
    std::vector<uint32_t> first_seen;
    std::map<uint32_t, uint32_t> counts;
    std::string rebuilt;
    for (const WordExplanation& word : *explained) {
      std::string joined;
      // Continuation pieces lose their two mark characters: "un", "##believ", "##able" joins to
      // "unbelievable". Dropped words are checked too, since the skip comes later.
      for (const std::string& piece : word.pieces) joined += piece.starts_with("##") ? piece.substr(2) : piece;
      EXPECT_EQ(joined, word.word);
      if (!word.kept) continue;
      // A new index starts at 0 and the increment returns the old value, so an index is listed at
      // its first occurrence only.
      if (counts[word.index]++ == 0) first_seen.push_back(word.index);
      // A later occurrence overwrites an earlier one, which relies on every occurrence of a stem
      // carrying the same value.
      from_words[word.index] = word.value;
    }
    // Equality works both ways: no vector entry lacks a word that explains it, and no kept word
    // falls outside the vector.
    EXPECT_EQ(from_words, vector);
    EXPECT_EQ(first_seen, terms->indices);
    // The map is sorted by index but the counts follow first occurrence, so they are read back in
    // that order.
    std::vector<uint32_t> count_list;
    for (uint32_t index : first_seen) count_list.push_back(counts[index]);
    EXPECT_EQ(count_list, terms->counts);
  }
}

TEST(ExplainWords, TextTheTokenizerRejectsFails) {
  auto explained = explain_words(tiny_model(), std::string("ok \xff", 4));
  ASSERT_FALSE(explained.ok());
  // The wording is that of a batch, unlike count_terms, whose message speaks of a query.
  EXPECT_EQ(explained.error().message.rfind("Failed to encode batch", 0), 0u) << explained.error().message;
}

}  // namespace
}  // namespace vesk
