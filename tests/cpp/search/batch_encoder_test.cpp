// An add's documents encode to the entries and rows a plain reference builds from them (a map from
// term to postings), whatever the order of their lists, and a batch that does not hold together
// is refused.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "search/batch_encoder.h"
#include "search/document_entries.h"
#include "search/posting_row.h"

namespace vesk::search {
namespace {

// A batch with its own storage, filled document by document.
struct OwnedBatch {
  std::vector<std::uint32_t> docs, vector_offsets{0}, vector_terms, count_offsets{0}, count_terms, counts, lengths;
  std::vector<float> vector_values;

  void add(std::uint32_t doc, const std::vector<std::pair<std::uint32_t, float>>& vector,
           const std::vector<std::pair<std::uint32_t, std::uint32_t>>& terms, std::uint32_t length) {
    docs.push_back(doc);
    for (auto [t, w] : vector) vector_terms.push_back(t), vector_values.push_back(w);
    vector_offsets.push_back(static_cast<std::uint32_t>(vector_terms.size()));
    for (auto [t, c] : terms) count_terms.push_back(t), counts.push_back(c);
    count_offsets.push_back(static_cast<std::uint32_t>(count_terms.size()));
    lengths.push_back(length);
  }
  DocumentBatch view() const {
    return {docs, vector_offsets, vector_terms, vector_values, count_offsets, count_terms, counts, lengths};
  }
};

// Documents over a vocabulary of `vocabulary` terms spread over all 32 bits (high bits set too, so
// that unsigned order matters), lists in random order, some documents with no vector or no counts.
OwnedBatch random_batch(std::size_t documents, std::uint32_t vocabulary, std::mt19937& rng) {
  std::vector<std::uint32_t> words(vocabulary);
  for (auto& w : words) w = static_cast<std::uint32_t>(rng());
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  OwnedBatch batch;
  std::uint32_t doc = rng() % 1000;
  for (std::size_t d = 0; d < documents; ++d) {
    std::shuffle(words.begin(), words.end(), rng);
    const std::size_t in_vector = d % 7 == 3 ? 0 : rng() % std::min<std::size_t>(words.size(), 40);
    const std::size_t in_counts = d % 5 == 1 ? 0 : rng() % std::min<std::size_t>(words.size(), 40);
    std::vector<std::pair<std::uint32_t, float>> vector;
    for (std::size_t j = 0; j < in_vector; ++j)
      vector.push_back({words[j], std::uniform_real_distribution<float>(0, 3)(rng)});
    // The counted words overlap the vector's in part: a window of the shuffled words further on.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> terms;
    const std::size_t from = in_vector / 2;
    for (std::size_t j = from; j < std::min(words.size(), from + in_counts); ++j)
      terms.push_back({words[j], 1 + rng() % 50});
    std::shuffle(terms.begin(), terms.end(), rng);
    batch.add(doc, vector, terms, static_cast<std::uint32_t>(rng() % 5000));
    doc += 1 + rng() % 3;
  }
  return batch;
}

TEST(BatchEncoder, EncodesWhatAPlainReferenceBuilds) {
  std::mt19937 rng(17);
  // (documents, vocabulary): a single document, rows longer than one block, a vocabulary wider
  // than a radix digit, enough entries for the sort's wider digits, an empty batch.
  for (auto [documents, vocabulary] :
       {std::pair{1, 30}, std::pair{300, 60}, std::pair{200, 20000}, std::pair{2500, 30000}, std::pair{0, 5}}) {
    const OwnedBatch batch = random_batch(documents, vocabulary, rng);
    auto encoded = encode_batch(batch.view());
    ASSERT_TRUE(encoded.ok()) << encoded.error().message;
    // Numbers in no relation to the terms' order (as an index gives them, first met first).
    std::vector<std::uint32_t> numbers(encoded->terms.size());
    std::map<std::uint32_t, std::uint32_t> number_of;
    for (std::size_t t = 0; t < numbers.size(); ++t) {
      numbers[t] = static_cast<std::uint32_t>((t * 7919) % numbers.size()) + (t % 2 == 0 ? 0 : 0x80000000U);
      number_of[encoded->terms[t]] = numbers[t];
    }
    ASSERT_TRUE(number_entries(*encoded, numbers).ok());
    std::map<std::uint32_t, std::vector<Posting>> expected_rows;
    ASSERT_EQ(encoded->entry_offsets.size(), batch.docs.size() + 1);
    for (std::size_t d = 0; d < batch.docs.size(); ++d) {
      std::map<std::uint32_t, Posting> merged;
      for (std::uint32_t j = batch.vector_offsets[d]; j < batch.vector_offsets[d + 1]; ++j)
        merged[batch.vector_terms[j]] = {batch.docs[d], 0, batch.lengths[d], batch.vector_values[j]};
      for (std::uint32_t j = batch.count_offsets[d]; j < batch.count_offsets[d + 1]; ++j) {
        auto [it, added] = merged.try_emplace(batch.count_terms[j], Posting{batch.docs[d], 0, batch.lengths[d], 0.0F});
        it->second.count = batch.counts[j];
      }
      const auto bytes =
          std::span(encoded->entries)
              .subspan(encoded->entry_offsets[d], encoded->entry_offsets[d + 1] - encoded->entry_offsets[d]);
      auto entries = decode_entries(bytes);
      ASSERT_TRUE(entries.ok());
      ASSERT_EQ(entries->terms.size(), merged.size());
      // The entries name the terms by their numbers, ascending.
      std::map<std::uint32_t, std::uint32_t> by_number;
      for (const auto& [term, posting] : merged) by_number[number_of.at(term)] = posting.count;
      std::size_t j = 0;
      for (const auto& [number, count] : by_number) {
        EXPECT_EQ(entries->terms[j], number);
        EXPECT_EQ(entries->counts[j], count);
        ++j;
      }
      for (const auto& [term, posting] : merged) {
        expected_rows[term].push_back(posting);
      }
    }
    ASSERT_EQ(encoded->terms.size(), expected_rows.size());
    ASSERT_EQ(encoded->postings.size(), expected_rows.size());
    ASSERT_EQ(encoded->row_offsets.size(), expected_rows.size() + 1);
    std::size_t t = 0;
    for (const auto& [term, postings] : expected_rows) {
      EXPECT_EQ(encoded->terms[t], term);
      EXPECT_EQ(encoded->postings[t], postings.size());
      auto row =
          RowView::parse(std::span(encoded->rows)
                             .subspan(encoded->row_offsets[t], encoded->row_offsets[t + 1] - encoded->row_offsets[t]));
      ASSERT_TRUE(row.ok());
      std::vector<Posting> back;
      ASSERT_TRUE(decode_row(*row, back));
      ASSERT_EQ(back.size(), postings.size());
      for (std::size_t p = 0; p < back.size(); ++p) {
        EXPECT_EQ(back[p].doc, postings[p].doc);
        EXPECT_EQ(back[p].count, postings[p].count);
        EXPECT_EQ(back[p].length, postings[p].length);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(back[p].weight), std::bit_cast<std::uint32_t>(postings[p].weight));
      }
      ++t;
    }
  }
}

TEST(BatchEncoder, RefusesBatchesThatDoNotHoldTogether) {
  OwnedBatch good;
  good.add(4, {{9, 1.0F}, {2, 0.5F}}, {{2, 3}, {7, 1}}, 10);
  good.add(6, {}, {{7, 2}}, 4);
  ASSERT_TRUE(encode_batch(good.view()).ok());
  struct Case {
    const char* label;
    void (*change)(OwnedBatch&);
    const char* message;
  };
  const Case cases[] = {
      {"an offset past its list", [](OwnedBatch& b) { b.vector_offsets[2] = 3; }, "do not fit"},
      {"offsets that go back",
       [](OwnedBatch& b) {
         b.count_offsets[1] = 3, b.count_offsets[2] = 3, b.count_terms.push_back(8), b.counts.push_back(1);
       },
       ""},
      {"a value missing", [](OwnedBatch& b) { b.vector_values.pop_back(); }, "do not fit"},
      {"a length missing", [](OwnedBatch& b) { b.lengths.pop_back(); }, "do not fit"},
      {"numbers that do not ascend", [](OwnedBatch& b) { b.docs[1] = 4; }, "must ascend"},
      {"a vector term twice, apart",
       [](OwnedBatch& b) {
         b.add(8, {{5, 1.0F}, {1, 1.0F}, {5, 2.0F}}, {}, 1);
       },
       "twice"},
      {"a counted term twice, apart",
       [](OwnedBatch& b) {
         b.add(8, {}, {{0xfffffff0U, 1}, {3, 1}, {0xfffffff0U, 2}}, 1);
       },
       "twice"},
  };
  // Numbers that do not fit the terms: too few, or two of one document's terms sharing one.
  auto encoded = encode_batch(good.view());
  ASSERT_TRUE(encoded.ok());
  ASSERT_EQ(encoded->terms, (std::vector<std::uint32_t>{2, 7, 9}));
  EXPECT_FALSE(number_entries(*encoded, std::vector<std::uint32_t>{1, 2}).ok());
  auto shared = number_entries(*encoded, std::vector<std::uint32_t>{4, 5, 4});
  ASSERT_FALSE(shared.ok());
  EXPECT_NE(shared.error().message.find("one number"), std::string::npos);
  // Distinct numbers in any order are taken.
  EXPECT_TRUE(number_entries(*encoded, std::vector<std::uint32_t>{3, 5, 1}).ok());
  for (const auto& c : cases) {
    OwnedBatch bad = good;
    c.change(bad);
    auto encoded = encode_batch(bad.view());
    ASSERT_FALSE(encoded.ok()) << c.label;
    EXPECT_NE(encoded.error().message.find(c.message), std::string::npos) << c.label << ": " << encoded.error().message;
  }
}

}  // namespace
}  // namespace vesk::search
