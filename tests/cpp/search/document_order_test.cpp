// Ordering documents by their terms: a permutation, the same for any number of threads, that
// brings documents of one vocabulary together; lists that do not fit are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>

#include "search/document_order.h"

namespace vesk::search {
namespace {

struct OwnedDocuments {
  std::vector<std::uint32_t> offsets{0};
  std::vector<std::uint32_t> terms;
  std::uint32_t term_count = 0;
  DocumentTerms view() const { return {offsets, terms, term_count}; }
};

// `n` documents, document d drawn from topic d % topics: 3–12 distinct terms of the topic's own
// 40, and with `shared` terms the topics share one common term each.
OwnedDocuments topics(std::uint32_t n, std::uint32_t topics, bool shared) {
  std::mt19937 rand(7);
  OwnedDocuments out;
  out.term_count = topics * 40 + 1;
  for (std::uint32_t d = 0; d < n; ++d) {
    std::vector<std::uint32_t> held;
    const std::uint32_t size = 3 + rand() % 10;
    while (held.size() < size) {
      const std::uint32_t t = (d % topics) * 40 + rand() % 40;
      if (std::find(held.begin(), held.end(), t) == held.end()) held.push_back(t);
    }
    if (shared) held.push_back(topics * 40);
    out.terms.insert(out.terms.end(), held.begin(), held.end());
    out.offsets.push_back(static_cast<std::uint32_t>(out.terms.size()));
  }
  return out;
}

TEST(DocumentOrder, BringsEachTopicTogether) {
  for (const bool shared : {false, true}) {
    const auto docs = topics(1024, 4, shared);
    auto order = similarity_order(docs.view(), 4);
    ASSERT_TRUE(order.ok()) << order.error().message;
    ASSERT_EQ(order->size(), 1024U);
    auto sorted = *order;
    std::sort(sorted.begin(), sorted.end());
    for (std::uint32_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);
    // Interleaved as given, each quarter of the order holds one topic only.
    for (std::uint32_t q = 0; q < 4; ++q) {
      const std::uint32_t topic = (*order)[q * 256] % 4;
      for (std::uint32_t i = q * 256; i < (q + 1) * 256; ++i) {
        ASSERT_EQ((*order)[i] % 4, topic) << "shared " << shared << ", position " << i;
      }
    }
  }
}

TEST(DocumentOrder, TheSameOrderOnAnyNumberOfThreads) {
  // Enough documents for the halves' gains to be summed on several threads.
  const auto docs = topics(70000, 16, true);
  auto one = similarity_order(docs.view(), 1);
  ASSERT_TRUE(one.ok());
  for (const unsigned threads : {2U, 7U, 64U, 1000U}) {
    auto many = similarity_order(docs.view(), threads);
    ASSERT_TRUE(many.ok());
    EXPECT_EQ(*many, *one) << threads << " threads";
  }
}

TEST(DocumentOrder, SmallAndEmptyCollections) {
  OwnedDocuments none;
  auto empty = similarity_order(none.view(), 4);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // Documents without terms, and fewer than a range worth bisecting.
  OwnedDocuments blank;
  blank.offsets.assign(40, 0);
  auto order = similarity_order(blank.view(), 4);
  ASSERT_TRUE(order.ok());
  EXPECT_EQ(order->size(), 39U);
}

TEST(DocumentOrder, RefusesListsThatDoNotFit) {
  const std::vector<std::uint32_t> terms = {0, 1, 2, 3};
  struct Case {
    const char* label;
    std::vector<std::uint32_t> offsets;
    std::uint32_t term_count;
    const char* message;
  };
  const Case cases[] = {
      {"no offsets", {}, 4, "do not fit"},
      {"offsets not from 0", {1, 4}, 4, "do not fit"},
      {"offsets short of the terms", {0, 3}, 4, "do not fit"},
      {"offsets going back", {0, 3, 2, 4}, 4, "do not fit"},
      {"a term out of range", {0, 2, 4}, 3, "out of range"},
  };
  for (const auto& c : cases) {
    auto order = similarity_order({c.offsets, terms, c.term_count}, 2);
    ASSERT_FALSE(order.ok()) << c.label;
    EXPECT_NE(order.error().message.find(c.message), std::string::npos) << c.label << ": " << order.error().message;
  }
}

}  // namespace
}  // namespace vesk::search
