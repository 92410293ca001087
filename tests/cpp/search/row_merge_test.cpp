// Merging a term's rows keeps exactly the live postings, in order, numbered again when asked, and
// refuses rows that overlap, damaged rows and live documents without a new number; renumbered in
// any order, the postings come out sorted by their new numbers. Merging adds
// term by term gives each term's rows merged, in the order the terms first came.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include "search/posting_row.h"
#include "search/row_merge.h"

namespace vesk::search {
namespace {

std::vector<std::uint8_t> row_of(std::uint32_t first, std::uint32_t count, std::uint32_t step) {
  std::vector<Posting> postings;
  for (std::uint32_t i = 0; i < count; ++i)
    postings.push_back({first + i * step, 1 + i % 5, 10 + i, i % 3 == 0 ? 0.5F * static_cast<float>(i) : 0.0F});
  std::vector<std::uint8_t> out;
  encode_row(postings, out);
  return out;
}

std::vector<Posting> decoded(std::span<const std::uint8_t> bytes) {
  auto row = RowView::parse(bytes);
  EXPECT_TRUE(row.ok());
  std::vector<Posting> out;
  if (row.ok()) {
    EXPECT_TRUE(decode_row(*row, out));
  }
  return out;
}

void expect_postings(const std::vector<Posting>& got, const std::vector<Posting>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].doc, expected[i].doc);
    EXPECT_EQ(got[i].count, expected[i].count);
    EXPECT_EQ(got[i].length, expected[i].length);
    EXPECT_EQ(got[i].weight, expected[i].weight);
  }
}

TEST(RowMerge, KeepsTheLivePostingsInOrder) {
  // Three rows (the second longer than a block) of a term, documents 0..1499 apart in steps.
  const std::vector<std::vector<std::uint8_t>> rows = {row_of(0, 40, 3), row_of(200, 300, 2), row_of(900, 5, 100)};
  const std::vector<std::span<const std::uint8_t>> spans(rows.begin(), rows.end());
  std::vector<Posting> all;
  for (const auto& r : rows) {
    auto d = decoded(r);
    all.insert(all.end(), d.begin(), d.end());
  }
  std::vector<std::uint8_t> dead(1000, 0);
  for (std::uint32_t d = 0; d < dead.size(); d += 7) dead[d] = 1;
  std::vector<std::int32_t> renumber(1500, -1);
  std::int32_t next = 0;
  for (std::uint32_t d = 0; d < renumber.size(); ++d) {
    if (d >= dead.size() || dead[d] == 0) renumber[d] = next++;
  }
  for (const bool renumbered : {false, true}) {
    std::vector<Posting> expected;
    for (Posting p : all) {
      if (p.doc < dead.size() && dead[p.doc] == 1) continue;
      if (renumbered) p.doc = static_cast<std::uint32_t>(renumber[p.doc]);
      expected.push_back(p);
    }
    std::vector<Posting> scratch;
    // Appended after what `out` holds already.
    std::vector<std::uint8_t> out = {7, 7};
    auto merged =
        merge_rows(spans, dead, renumbered ? std::span<const std::int32_t>(renumber) : std::span<const std::int32_t>(),
                   scratch, out);
    ASSERT_TRUE(merged.ok() && *merged);
    ASSERT_EQ(out[0], 7);
    const auto back = decoded(std::span(out).subspan(2));
    expect_postings(back, expected);
  }
  // A lone row with nothing dead comes out as it went in.
  std::vector<Posting> scratch;
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(*merge_rows(std::span(spans).first(1), {}, {}, scratch, out));
  EXPECT_EQ(out, rows[0]);
}

TEST(RowMerge, AllDeadGivesNothingAndFaultsAreRefused) {
  const auto early = row_of(0, 10, 1);
  const auto late = row_of(5, 10, 1);
  std::vector<std::uint8_t> damaged = early;
  damaged.resize(damaged.size() - 2);
  std::vector<Posting> scratch;
  std::vector<std::uint8_t> out;
  const std::vector<std::uint8_t> all_dead(10, 1);
  auto none = merge_rows(std::vector<std::span<const std::uint8_t>>{early}, all_dead, {}, scratch, out);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_TRUE(out.empty());
  // Numbers for documents 0..4 only.
  const std::vector<std::int32_t> short_renumber = {0, 1, 2, 3, 4};
  struct Case {
    const char* label;
    std::vector<std::span<const std::uint8_t>> rows;
    std::span<const std::int32_t> renumber;
    const char* message;
  };
  const Case cases[] = {
      {"rows that overlap", {early, late}, {}, "overlap"},
      {"a cut row", {damaged}, {}, ""},
      {"a live document without a new number", {early}, short_renumber, "no new number"},
  };
  for (const auto& c : cases) {
    auto merged = merge_rows(c.rows, {}, c.renumber, scratch, out);
    ASSERT_FALSE(merged.ok()) << c.label;
    EXPECT_NE(merged.error().message.find(c.message), std::string::npos) << c.label << ": " << merged.error().message;
  }
}

TEST(RowMerge, ReorderingSortsByTheNewNumbers) {
  // Two rows of a term, renumbered in reverse with every fifth document dead: the merged row holds
  // the live postings ascending by their new numbers, each posting's fields with it.
  const std::vector<std::vector<std::uint8_t>> rows = {row_of(0, 150, 2), row_of(400, 60, 1)};
  const std::vector<std::span<const std::uint8_t>> spans(rows.begin(), rows.end());
  std::vector<std::uint8_t> dead(460, 0);
  for (std::uint32_t d = 0; d < dead.size(); d += 5) dead[d] = 1;
  std::vector<std::int32_t> renumber(460);
  for (std::uint32_t d = 0; d < renumber.size(); ++d) renumber[d] = static_cast<std::int32_t>(459 - d);
  std::vector<Posting> expected;
  for (const auto& r : rows) {
    for (Posting p : decoded(r)) {
      if (dead[p.doc] == 1) continue;
      p.doc = static_cast<std::uint32_t>(renumber[p.doc]);
      expected.push_back(p);
    }
  }
  std::sort(expected.begin(), expected.end(), [](const Posting& a, const Posting& b) { return a.doc < b.doc; });
  std::vector<Posting> scratch;
  std::vector<std::uint8_t> out;
  auto merged = reorder_rows(spans, dead, renumber, scratch, out);
  ASSERT_TRUE(merged.ok() && *merged);
  const auto back = decoded(out);
  expect_postings(back, expected);
  // Two live documents given one number, a live one given none, and no numbers at all.
  std::vector<std::int32_t> clash = renumber;
  clash[2] = clash[4];
  std::vector<std::int32_t> missing = renumber;
  missing[402] = -1;
  for (const auto& [numbers, message] : {std::pair{std::span<const std::int32_t>(clash), "one new number"},
                                         std::pair{std::span<const std::int32_t>(missing), "no new number"},
                                         std::pair{std::span<const std::int32_t>(), "new numbers"}}) {
    auto refused = reorder_rows(spans, dead, numbers, scratch, out);
    ASSERT_FALSE(refused.ok()) << message;
    EXPECT_NE(refused.error().message.find(message), std::string::npos) << refused.error().message;
  }
}

// The rows of an add holding `terms` (ascending unsigned), each term's postings from `first`.
struct OwnedAdd {
  std::vector<std::uint32_t> terms;
  std::vector<std::uint8_t> rows;
  std::vector<std::uint32_t> offsets{0};
  OwnedAdd(std::vector<std::uint32_t> held, std::uint32_t first, std::uint32_t count) : terms(std::move(held)) {
    for (std::uint32_t t = 0; t < terms.size(); ++t) {
      const auto row = row_of(first + t, count, 3);
      rows.insert(rows.end(), row.begin(), row.end());
      offsets.push_back(static_cast<std::uint32_t>(rows.size()));
    }
  }
  AddRows view() const { return {terms, rows, offsets}; }
};

TEST(RowMerge, AddsMergeTermByTermInTheOrderTermsFirstCame) {
  // Terms with the high bit set sort last; term 9 is only in the second add, term 4 in all three;
  // the third add's rows are all dead.
  const std::vector<OwnedAdd> adds = {OwnedAdd({4, 0x80000001U}, 0, 150), OwnedAdd({2, 4, 9}, 1000, 20),
                                      OwnedAdd({4, 0x80000001U}, 2000, 5)};
  std::vector<std::uint8_t> dead(2100, 0);
  for (std::uint32_t d = 2000; d < dead.size(); ++d) dead[d] = 1;
  for (std::uint32_t d = 0; d < 1000; d += 4) dead[d] = 1;
  std::vector<AddRows> views;
  for (const auto& a : adds) views.push_back(a.view());
  auto merged = merge_adds(views, dead);
  ASSERT_TRUE(merged.ok()) << merged.error().message;
  EXPECT_EQ(merged->terms, (std::vector<std::uint32_t>{4, 0x80000001U, 2, 9}));
  EXPECT_EQ(merged->firsts, (std::vector<std::uint32_t>{0, 0, 1, 1}));
  ASSERT_EQ(merged->offsets.size(), 5U);
  for (std::size_t g = 0; g < merged->terms.size(); ++g) {
    std::vector<std::span<const std::uint8_t>> rows;
    for (const auto& a : adds) {
      for (std::size_t t = 0; t < a.terms.size(); ++t) {
        if (a.terms[t] == merged->terms[g])
          rows.push_back(std::span(a.rows).subspan(a.offsets[t], a.offsets[t + 1] - a.offsets[t]));
      }
    }
    std::vector<Posting> scratch;
    std::vector<std::uint8_t> expected;
    ASSERT_TRUE(merge_rows(rows, dead, {}, scratch, expected).ok());
    const std::vector<std::uint8_t> got(merged->rows.begin() + merged->offsets[g],
                                        merged->rows.begin() + merged->offsets[g + 1]);
    EXPECT_EQ(got, expected) << g;
  }
  // A term whose postings are all dead gives an empty row.
  auto none = merge_adds(std::vector<AddRows>{views[2]}, dead);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->offsets, (std::vector<std::uint32_t>{0, 0, 0}));
  // Lists that do not fit, and a term's rows that overlap.
  OwnedAdd unsorted({5, 3}, 0, 2);
  OwnedAdd cut({5}, 0, 2);
  cut.offsets[1] = static_cast<std::uint32_t>(cut.rows.size() + 1);
  const std::vector<AddRows> faults[] = {{unsorted.view()}, {cut.view()}, {views[1], views[0]}};
  for (const auto& f : faults) EXPECT_FALSE(merge_adds(f, {}).ok());
}

}  // namespace
}  // namespace vesk::search
