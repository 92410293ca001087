// Pruned searches against the plain scan of every document: random collections with skewed word
// frequencies, documents that tie, dead documents and several segments, in every mode.
#include "search/query_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "memory_index.h"
#include "search/posting_row.h"

namespace vesk::search::testing {
namespace {

struct Collection {
  std::uint32_t documents;
  std::uint32_t vocabulary;
  std::uint32_t segments;
  double dead_share;
  double tie_share;
  // Rows longer are read split into chunks of this many bytes (0: whole).
  std::size_t split_bytes = 0;
};

// Words drawn with a Zipf-like skew, so some words are in most documents and most in few; some
// documents copy an earlier one under another id (equal scores that order by id).
MemoryIndex make_index(const Collection& c, std::mt19937& rng) {
  MemoryIndex index;
  std::vector<double> weights(c.vocabulary);
  for (std::uint32_t t = 0; t < c.vocabulary; ++t) weights[t] = 1.0 / std::pow(t + 1, 1.1);
  std::discrete_distribution<std::uint32_t> word(weights.begin(), weights.end());
  std::uniform_real_distribution<float> weight(0.01F, 3.0F);
  std::uniform_int_distribution<int> size(1, 24);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<Document> made;
  const std::uint32_t per_segment = (c.documents + c.segments - 1) / c.segments;
  std::vector<Document> segment;
  for (std::uint32_t n = 0; n < c.documents; ++n) {
    Document d;
    if (!made.empty() && unit(rng) < c.tie_share) {
      d = made[std::uniform_int_distribution<std::size_t>(0, made.size() - 1)(rng)];
    } else {
      const int words = size(rng);
      for (int i = 0; i < words; ++i) {
        // Terms spread over the whole unsigned range, so that order by value is tested too.
        const std::uint32_t t = word(rng) * 2654435761U;
        const double roll = unit(rng);
        if (roll < 0.7) d.weights[t] = unit(rng) < 0.05 ? 0.0F : weight(rng);
        if (roll > 0.2) d.counts[t] += 1 + static_cast<std::uint32_t>(unit(rng) * 3);
      }
      for (const auto& [t, count] : d.counts) d.length += count;
    }
    d.id = u"d" + std::u16string(1, static_cast<char16_t>(u'a' + rng() % 26)) +
           std::u16string(1, static_cast<char16_t>(0x41 + rng() % 0xff00)) +
           std::u16string(1, static_cast<char16_t>(n % 64 + 32));
    d.id += static_cast<char16_t>(n >> 16);
    d.id += static_cast<char16_t>(n & 0xffff);
    made.push_back(d);
    segment.push_back(std::move(d));
    if (segment.size() == per_segment) {
      index.add_segment(segment);
      segment.clear();
    }
  }
  if (!segment.empty()) index.add_segment(segment);
  for (std::uint32_t n = 0; n < c.documents; ++n) {
    if (unit(rng) < c.dead_share) index.kill(n);
  }
  return index;
}

SearchRequest make_query(std::uint32_t vocabulary, int words, std::mt19937& rng) {
  SearchRequest r;
  std::vector<double> weights(vocabulary);
  for (std::uint32_t t = 0; t < vocabulary; ++t) weights[t] = 1.0 / std::pow(t + 1, 0.6);
  std::discrete_distribution<std::uint32_t> word(weights.begin(), weights.end());
  std::uniform_real_distribution<float> value(0.05F, 2.0F);
  for (int i = 0; i < words; ++i) {
    const std::uint32_t t = word(rng) * 2654435761U;
    r.vector_terms.push_back(t);
    r.vector_values.push_back(value(rng));
    r.count_terms.push_back(t);
    r.counts.push_back(1 + static_cast<double>(rng() % 2));
  }
  // A word unknown to the index, in both parts.
  r.vector_terms.push_back(0xdeadbeef);
  r.vector_values.push_back(1);
  r.count_terms.push_back(0xdeadbeef);
  r.counts.push_back(1);
  return r;
}

void expect_same(const std::vector<SearchHit>& got, const std::vector<SearchHit>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].id, want[i].id) << what << " at " << i;
    // Bit for bit: the same operations in the same order.
    EXPECT_EQ(got[i].score, want[i].score) << what << " at " << i;
  }
}

TEST(QueryProcessor, PrunedSearchesEqualThePlainScan) {
  const Collection collections[] = {
      {1, 5, 1, 0, 0},       // one document
      {300, 40, 1, 0, 0.3},  // many ties
      {3000, 400, 5, 0.15, 0.05, 600},
      {6000, 2000, 3, 0.4, 0.02, 2500},  // more dead than kept in places
  };
  std::mt19937 rng(7);
  for (const Collection& c : collections) {
    MemoryIndex index = make_index(c, rng);
    index.split_rows(c.split_bytes);
    const IndexStats stats = index.stats();
    for (int q = 0; q < 6; ++q) {
      SearchRequest base = make_query(c.vocabulary, 1 + q * 3, rng);
      for (Scoring scoring : {Scoring::kVesk, Scoring::kBm25, Scoring::kHybrid}) {
        for (bool feedback : {false, true}) {
          if (feedback && scoring == Scoring::kVesk) continue;
          for (std::size_t k : {std::size_t{1}, std::size_t{10}, std::size_t{100}, std::size_t{c.documents + 5}}) {
            SearchRequest r = base;
            r.scoring = scoring;
            r.k = k;
            if (feedback)
              r.feedback =
                  FeedbackSettings{static_cast<std::uint32_t>(1 + q * 3), 5 + static_cast<std::uint32_t>(q), 0.3};
            const std::string what = "collection of " + std::to_string(c.documents) + ", query " + std::to_string(q) +
                                     ", mode " + std::to_string(static_cast<int>(scoring)) + ", feedback " +
                                     std::to_string(feedback) + ", k " + std::to_string(k);
            const auto want = index.scan(r);
            auto pruned = search(index, stats, r);
            ASSERT_TRUE(pruned.ok()) << what << ": " << pruned.error().message;
            expect_same(*pruned, want, what);
            r.prune = false;
            auto whole = search(index, stats, r);
            ASSERT_TRUE(whole.ok()) << what;
            expect_same(*whole, want, what + " unpruned");
          }
        }
      }
    }
  }
}

TEST(QueryProcessor, PruningScoresFewerDocuments) {
  std::mt19937 rng(21);
  MemoryIndex index = make_index({20000, 3000, 2, 0.05, 0}, rng);
  index.split_rows(1024);
  struct Case {
    Scoring scoring;
    bool vector;
    bool counts;
  };
  // A hybrid query may lack one of its parts: the other still prunes.
  const Case cases[] = {{Scoring::kVesk, true, true},
                        {Scoring::kBm25, true, true},
                        {Scoring::kHybrid, true, true},
                        {Scoring::kHybrid, true, false},
                        {Scoring::kHybrid, false, true}};
  for (const Case& c : cases) {
    SearchRequest r = make_query(3000, 8, rng);
    r.scoring = c.scoring;
    r.feedback = c.scoring == Scoring::kVesk ? std::nullopt : std::optional(FeedbackSettings{});
    if (!c.vector) {
      r.vector_terms.clear();
      r.vector_values.clear();
    }
    if (!c.counts) {
      r.count_terms.clear();
      r.counts.clear();
    }
    const std::string what =
        std::to_string(static_cast<int>(c.scoring)) + (c.vector ? " vector" : "") + (c.counts ? " counts" : "");
    std::uint64_t pruned = 0;
    std::uint64_t whole = 0;
    const std::size_t before = index.chunk_bytes_read();
    auto fast = search(index, index.stats(), r, &pruned);
    ASSERT_TRUE(fast.ok()) << what;
    const std::size_t pruned_bytes = index.chunk_bytes_read() - before;
    r.prune = false;
    auto slow = search(index, index.stats(), r, &whole);
    ASSERT_TRUE(slow.ok()) << what;
    const std::size_t whole_bytes = index.chunk_bytes_read() - before - pruned_bytes;
    ASSERT_FALSE(slow->empty()) << what;
    expect_same(*fast, *slow, what);
    EXPECT_LT(pruned * 2, whole) << what;
    // Blocks that pruning skips are not read either.
    EXPECT_LT(pruned_bytes, whole_bytes) << what;
  }
}

TEST(QueryProcessor, FeedbackMaximumOutsideTheFirstBestIsFound) {
  // Feedback from the one best document "f" adds word w; the BM25 maximum over the expanded words
  // is f's own unless "x", which holds w often but not the query's word, passes it. The last
  // ranking first assumes the best documents' maximum, so both must give the plain scan's hits.
  constexpr std::uint32_t q = 1;
  constexpr std::uint32_t w = 2;
  struct Case {
    const char* what;
    std::uint32_t x_count;
    std::uint32_t x_length;
  };
  const Case cases[] = {{"x passes f", 20, 20}, {"f holds the maximum", 1, 30}};
  for (const Case& c : cases) {
    std::vector<Document> docs;
    docs.push_back({u"f", {{q, 1.0F}}, {{q, 1}, {w, 2}}, 3});
    docs.push_back({u"x", {}, {{w, c.x_count}}, c.x_length});
    for (std::uint32_t i = 0; i < 18; ++i) {
      docs.push_back(
          {u"n" + std::u16string(1, static_cast<char16_t>(u'a' + i)), {{q + 10 + i, 1.0F}}, {{q + 10 + i, 1}}, 1});
    }
    MemoryIndex index;
    index.add_segment(docs);
    SearchRequest r;
    r.vector_terms = {q};
    r.vector_values = {1};
    r.count_terms = {q};
    r.counts = {1};
    r.feedback = FeedbackSettings{1, 1, 0.2};
    const auto want = index.scan(r);
    ASSERT_EQ(want.size(), 2U) << c.what;
    auto got = search(index, index.stats(), r);
    ASSERT_TRUE(got.ok()) << c.what;
    expect_same(*got, want, c.what);
  }
}

TEST(QueryProcessor, ExplainedPartsAddUpToTheScore) {
  std::mt19937 rng(11);
  MemoryIndex index = make_index({800, 60, 2, 0.1, 0.05}, rng);
  SearchRequest r = make_query(60, 6, rng);
  r.explain = true;
  r.k = 20;
  r.feedback = FeedbackSettings{};
  for (Scoring scoring : {Scoring::kVesk, Scoring::kBm25, Scoring::kHybrid}) {
    r.scoring = scoring;
    if (scoring == Scoring::kVesk) r.feedback.reset();
    auto hits = search(index, index.stats(), r);
    ASSERT_TRUE(hits.ok());
    ASSERT_FALSE(hits->empty());
    for (const SearchHit& hit : *hits) {
      const Explanation& e = hit.explanation;
      EXPECT_EQ(e.vesk + e.bm25, hit.score);
      ASSERT_FALSE(e.words.empty());
      double vesk = 0;
      double bm25 = 0;
      for (const WordExplanation& w : e.words) {
        vesk += w.vesk;
        bm25 += w.bm25;
        if (scoring == Scoring::kVesk) {
          EXPECT_EQ(w.bm25, 0);
        }
        if (scoring == Scoring::kBm25) {
          EXPECT_EQ(w.vesk, 0);
        }
      }
      EXPECT_NEAR(vesk, e.vesk, 1e-9 * hit.score);
      EXPECT_NEAR(bm25, e.bm25, 1e-9 * hit.score);
    }
  }
}

TEST(QueryProcessor, DamagedBlocksAreReportedNotRanked) {
  std::mt19937 rng(3);
  MemoryIndex index = make_index({500, 20, 1, 0, 0}, rng);
  SearchRequest r = make_query(20, 4, rng);
  // The most common word's row: a body byte changed, and the row cut short.
  const std::uint32_t common = 0;
  auto& row = index.rows()[common].front();
  ASSERT_GT(row.size(), 200U);
  const std::vector<std::uint8_t> kept = row;
  r.vector_terms = {common};
  r.vector_values = {1};
  r.count_terms = {common};
  r.counts = {1};
  // Whole, and split into chunks of about a block.
  for (std::size_t split : {std::size_t{0}, std::size_t{64}}) {
    index.split_rows(split);
    for (std::size_t cut : {row.size() - 1, std::size_t{30}, std::size_t{7}}) {
      row.assign(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(cut));
      auto hits = search(index, index.stats(), r);
      EXPECT_FALSE(hits.ok()) << "cut at " << cut << ", split " << split;
    }
    // The width of the last block's counts (its body's second byte) one bit wider: its bits no
    // longer end where its weights start.
    row = kept;
    auto u32_at = [&](std::size_t at) {
      std::uint32_t x = 0;
      std::memcpy(&x, row.data() + at, 4);
      return x;
    };
    const std::size_t blocks = u32_at(4);
    const std::size_t last_body = 12 + 20 * blocks + (blocks > 1 ? u32_at(12 + 20 * (blocks - 2) + 4) : 0);
    row[last_body + 1] += 1;
    auto hits = search(index, index.stats(), r);
    EXPECT_FALSE(hits.ok()) << "split " << split;
    row = kept;
  }
}

}  // namespace
}  // namespace vesk::search::testing
