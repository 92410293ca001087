// The stored forms: posting rows and document entries decode to what was encoded, and damaged
// bytes give an error, never a crash or a false value.
#include <gtest/gtest.h>

#include <random>

#include "search/document_entries.h"
#include "search/posting_cursor.h"
#include "search/posting_row.h"

namespace vesk::search {
namespace {

std::vector<Posting> make_postings(std::size_t size, std::mt19937& rng) {
  std::vector<Posting> out;
  std::uint32_t doc = rng() % 3;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint32_t count = rng() % 3 == 0 ? 0 : 1 + rng() % 1000;
    const float weight = count == 0 || rng() % 2 == 0 ? std::uniform_real_distribution<float>(0.001F, 5)(rng) : 0.0F;
    out.push_back({doc, count, 1 + static_cast<std::uint32_t>(rng() % 100000), weight});
    doc += 1 + (rng() % 4 == 0 ? static_cast<std::uint32_t>(rng() % 3000000) : 0);
  }
  return out;
}

TEST(PostingRow, DecodesWhatWasEncodedWithTrueBlockBounds) {
  std::mt19937 rng(5);
  for (std::size_t size : {1, 2, 127, 128, 129, 256, 1000}) {
    const auto postings = make_postings(size, rng);
    std::vector<std::uint8_t> bytes;
    encode_row(postings, bytes);
    auto row = RowView::parse(bytes);
    ASSERT_TRUE(row.ok()) << size;
    EXPECT_EQ(row->postings(), size);
    EXPECT_EQ(row->first_doc(), postings.front().doc);
    std::vector<Posting> back;
    ASSERT_TRUE(decode_row(*row, back));
    ASSERT_EQ(back.size(), size);
    for (std::size_t i = 0; i < size; ++i) {
      EXPECT_EQ(back[i].doc, postings[i].doc);
      EXPECT_EQ(back[i].count, postings[i].count);
      EXPECT_EQ(back[i].length, postings[i].length);
      EXPECT_EQ(back[i].weight, postings[i].weight);
      const BlockHeader& h = row->header(i / kBlockPostings);
      EXPECT_LE(back[i].weight, h.max_weight);
      EXPECT_LE(back[i].count, h.max_count);
      if (back[i].count > 0) {
        EXPECT_GE(back[i].length, h.min_length);
      }
    }
    EXPECT_EQ(row->header(row->blocks() - 1).last_doc, postings.back().doc);
  }
}

TEST(PostingRow, DamagedRowsFailToDecode) {
  std::mt19937 rng(9);
  const auto postings = make_postings(300, rng);
  std::vector<std::uint8_t> bytes;
  encode_row(postings, bytes);
  auto decodes = [](std::span<const std::uint8_t> b) {
    auto row = RowView::parse(b);
    if (!row) return false;
    std::vector<Posting> out;
    return decode_row(*row, out);
  };
  ASSERT_TRUE(decodes(bytes));
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_FALSE(decodes(std::span(bytes).first(cut))) << "cut at " << cut;
  }
  // Every single changed byte either fails or decodes to postings that keep the block bounds.
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    auto damaged = bytes;
    damaged[at] ^= 0x5a;
    auto row = RowView::parse(damaged);
    if (!row) continue;
    std::vector<Posting> out;
    if (!decode_row(*row, out)) continue;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const BlockHeader& h = row->header(i / kBlockPostings);
      EXPECT_LE(out[i].weight, h.max_weight) << at;
      EXPECT_LE(out[i].count, h.max_count) << at;
      EXPECT_LE(out[i].doc, h.last_doc) << at;
      if (i > 0) {
        EXPECT_GT(out[i].doc, out[i - 1].doc) << at;
      }
    }
  }
}

TEST(TermBlocks, FindEqualsALinearSearchForAnyJump) {
  // Three rows (segments) of one term, 43 blocks in all; jumps of every length from every block.
  std::mt19937 rng(11);
  std::vector<std::vector<std::uint8_t>> bytes(3);
  std::uint32_t next = 0;
  for (std::size_t r = 0; r < bytes.size(); ++r) {
    auto postings = make_postings(std::array<std::size_t, 3>{1300, 1, 3900}[r], rng);
    for (Posting& p : postings) p.doc += next;
    next = postings.back().doc + 1;
    encode_row(postings, bytes[r]);
  }
  const std::vector<std::span<const std::uint8_t>> rows(bytes.begin(), bytes.end());
  auto blocks = TermBlocks::parse(rows);
  ASSERT_TRUE(blocks.ok());
  ASSERT_EQ(blocks->size(), 43U);
  std::vector<std::uint32_t> targets = {0, next - 1, next, 0xffffffffU};
  for (std::size_t i = 0; i < blocks->size(); ++i) {
    const std::uint32_t last = blocks->header(i).last_doc;
    targets.insert(targets.end(), {last - 1, last, last + 1});
  }
  for (std::size_t from = 0; from <= blocks->size(); ++from) {
    for (const std::uint32_t target : targets) {
      std::size_t expected = from;
      while (expected < blocks->size() && blocks->header(expected).last_doc < target) ++expected;
      EXPECT_EQ(blocks->find(from, target), expected) << from << " " << target;
    }
  }
}

TEST(DocumentEntries, RoundTripAndDamage) {
  DocumentEntries entries{{0, 5, 6, 70000, 0xfffffffeU, 0xffffffffU}, {0, 1, 2, 0, 300, 1}};
  std::vector<std::uint8_t> bytes;
  encode_entries(entries, bytes);
  auto back = decode_entries(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->terms, entries.terms);
  EXPECT_EQ(back->counts, entries.counts);
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_FALSE(decode_entries(std::span(bytes).first(cut)).ok()) << cut;
  }
  auto longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(decode_entries(longer).ok());
  const std::vector<std::uint8_t> past_the_range{2, 0xff, 0xff, 0xff, 0xff, 0x0f, 1, 1, 1};
  EXPECT_FALSE(decode_entries(past_the_range).ok());
}

}  // namespace
}  // namespace vesk::search
