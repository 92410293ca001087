// Merging a term's rows keeps exactly the live postings, in order, numbered again when asked, and
// refuses rows that overlap, damaged rows and live documents without a new number.
#include <gtest/gtest.h>

#include <string>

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
    ASSERT_EQ(back.size(), expected.size());
    for (std::size_t i = 0; i < back.size(); ++i) {
      EXPECT_EQ(back[i].doc, expected[i].doc);
      EXPECT_EQ(back[i].count, expected[i].count);
      EXPECT_EQ(back[i].length, expected[i].length);
      EXPECT_EQ(back[i].weight, expected[i].weight);
    }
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

}  // namespace
}  // namespace vesk::search
