// The stored forms: posting rows and document entries decode to what was encoded, and damaged
// bytes give an error, never a crash or a false value.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>

#include "search/bit_stream.h"
#include "search/document_entries.h"
#include "search/posting_cursor.h"
#include "search/posting_row.h"
#include "search/varint.h"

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

std::uint32_t bits_of(float x) { return std::bit_cast<std::uint32_t>(x); }
float float_of(std::uint32_t bits) { return std::bit_cast<float>(bits); }

// Blocks of one weight each posting (0 bits: none), else like make_postings.
std::vector<std::uint8_t> row_of_weights(const std::vector<std::uint32_t>& weights) {
  std::vector<Posting> postings;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    postings.push_back({static_cast<std::uint32_t>(3 * i + 1), static_cast<std::uint32_t>(1 + i % 3),
                        static_cast<std::uint32_t>(10 + i % 7), float_of(weights[i])});
  }
  std::vector<std::uint8_t> bytes;
  encode_row(postings, bytes);
  return bytes;
}

TEST(PostingRow, WeightsKeepTheirBitsWhateverTheirExponents) {
  std::mt19937 rng(23);
  std::vector<std::uint32_t> every_exponent;
  for (std::uint32_t e = 0; e < 255; ++e) every_exponent.push_back((e << 23) | (rng() & 0x7fffff) | (e == 0 ? 1 : 0));
  every_exponent.insert(every_exponent.end(), {1, 0x7fffff, 0x800000, 0x7f7fffff, 0x7f7fffff, 1});
  const std::vector<std::uint32_t> absent(128, 0);
  std::vector<std::uint32_t> ones(128, bits_of(1.0F));
  std::vector<std::uint32_t> halves_and_ones;
  std::vector<std::uint32_t> some_absent;
  std::vector<std::uint32_t> short_mantissas;
  std::vector<std::uint32_t> with_signs;
  std::vector<std::uint32_t> random;
  for (std::uint32_t i = 0; i < 128; ++i) {
    halves_and_ones.push_back(bits_of(i % 2 == 0 ? 0.5F : 1.0F));
    some_absent.push_back(i % 3 == 0 ? 0 : bits_of(std::uniform_real_distribution<float>(0.01F, 3)(rng)));
    // Mantissas that end in 16 zero bits, as from a 16-bit float.
    short_mantissas.push_back(bits_of(std::uniform_real_distribution<float>(0.01F, 3)(rng)) & 0xffff0000U);
    with_signs.push_back(i % 4 == 0 ? 0x80000000U | (rng() & 0x7fffffff) : bits_of(static_cast<float>(i) / 64));
    random.push_back(bits_of(std::uniform_real_distribution<float>(0.001F, 5)(rng)));
  }
  with_signs[5] = 0x80000000U;  // -0
  const std::pair<const char*, const std::vector<std::uint32_t>*> cases[] = {
      {"every exponent, subnormals, the largest", &every_exponent},
      {"none", &absent},
      {"all 1", &ones},
      {"0.5 and 1", &halves_and_ones},
      {"some absent", &some_absent},
      {"short mantissas", &short_mantissas},
      {"signs and -0", &with_signs},
      {"random", &random},
  };
  for (const auto& [what, weights] : cases) {
    const auto bytes = row_of_weights(*weights);
    auto row = RowView::parse(bytes);
    ASSERT_TRUE(row.ok()) << what;
    std::vector<Posting> back;
    ASSERT_TRUE(decode_row(*row, back)) << what;
    ASSERT_EQ(back.size(), weights->size()) << what;
    for (std::size_t i = 0; i < back.size(); ++i) {
      EXPECT_EQ(bits_of(back[i].weight), (*weights)[i]) << what << " " << i;
      EXPECT_EQ(back[i].count, 1 + i % 3) << what;
      EXPECT_EQ(back[i].length, 10 + i % 7) << what;
    }
    // Every changed byte of a body fails to decode.
    const std::size_t bodies = 12 + 20 * row->blocks();
    for (std::size_t at = bodies; at < bytes.size(); ++at) {
      for (std::uint8_t flip : {0x01, 0x80, 0xff}) {
        auto damaged = bytes;
        damaged[at] ^= flip;
        auto again = RowView::parse(damaged);
        ASSERT_TRUE(again.ok()) << what;
        std::vector<Posting> out;
        EXPECT_FALSE(decode_row(*again, out)) << what << " byte " << at << " ^ " << int{flip};
      }
    }
  }
  // Equal weights take no bits of their own, a block's few exponents take few.
  EXPECT_EQ(row_of_weights(ones).size(), row_of_weights(absent).size());
  EXPECT_LT(row_of_weights(halves_and_ones).size(), row_of_weights(absent).size() + 128 / 8 + 2);
  EXPECT_LT(row_of_weights(short_mantissas).size(), row_of_weights(absent).size() + 128 * 11 / 8);
  EXPECT_LT(row_of_weights(random).size(), row_of_weights(absent).size() + 128 * 28 / 8);
}

// The check stored rows were written with: the byte count plus the sum of the body's 64-bit words
// (the last one zero-filled), and the sum of those sums after each word, mixed.
std::uint16_t check_word_by_word(std::span<const std::uint8_t> bytes) {
  const auto mix = [](std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    return x ^ (x >> 33);
  };
  std::uint64_t a = bytes.size();
  std::uint64_t b = 0;
  std::size_t at = 0;
  for (; bytes.size() - at >= 8; at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + at, 8);
    a += word;
    b += a;
  }
  std::uint64_t tail = 0;
  for (std::size_t k = at; k < bytes.size(); ++k) tail |= std::uint64_t{bytes[k]} << (8 * (k - at));
  a += tail;
  b += a;
  return static_cast<std::uint16_t>(mix(a ^ mix(b)) >> 48);
}

TEST(PostingRow, BodyCheckIsTheSumsOfWordsForEveryLength) {
  std::mt19937 rng(37);
  std::vector<std::uint8_t> bytes(300);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  // Words near the top, whose sums wrap.
  std::vector<std::uint8_t> high(300, 0xff);
  for (std::size_t size = 0; size <= bytes.size(); ++size) {
    EXPECT_EQ(body_check(std::span(bytes).first(size)), check_word_by_word(std::span(bytes).first(size))) << size;
    EXPECT_EQ(body_check(std::span(high).first(size)), check_word_by_word(std::span(high).first(size))) << size;
  }
}

// Block i of a whole row read field by field, each field checked as it is read: what the format
// and the header's bounds allow. False where the row's decoder must refuse the body too.
bool read_block_by_fields(const RowView& row, std::span<const std::uint8_t> bytes, std::size_t i,
                          std::vector<Posting>& out) {
  const std::span<const std::uint8_t> bodies = bytes.subspan(12 + 20 * row.blocks());
  const BlockHeader& h = row.header(i);
  const std::size_t start = i == 0 ? 0 : row.header(i - 1).end;
  const std::span<const std::uint8_t> body = bodies.subspan(start, h.end - start);
  const std::size_t size = i + 1 < row.blocks() ? kBlockPostings : row.postings() - (row.blocks() - 1) * kBlockPostings;
  if (body.size() < 9) return false;
  if (body_check(body.subspan(2)) != (body[0] | body[1] << 8)) return false;
  const unsigned gap_bits = body[2];
  const unsigned count_bits = body[3];
  const unsigned length_bits = body[4];
  const unsigned top_bits = body[5];
  const unsigned mantissa_bits = body[6];
  if (gap_bits > 32 || count_bits > 32 || length_bits > 32 || top_bits > 9 || mantissa_bits > 23) return false;
  const std::uint8_t* at = body.data() + 7;
  const std::uint8_t* end = body.data() + body.size();
  std::uint32_t shortest = 0;
  std::uint32_t lowest_top = 0;
  if (!get_varint(at, end, shortest) || !get_varint(at, end, lowest_top) || lowest_top > 511) return false;
  BitReader bits(at, end);
  std::int64_t previous = i == 0 ? -1 : std::int64_t{row.header(i - 1).last_doc};
  for (std::size_t j = 0; j < size; ++j) {
    std::uint32_t gap = 0;
    std::uint32_t count = 0;
    std::uint32_t length = 0;
    std::uint32_t has_weight = 0;
    if (!bits.get(gap_bits, gap) || !bits.get(count_bits, count) || !bits.get(length_bits, length) ||
        !bits.get(1, has_weight)) {
      return false;
    }
    const std::int64_t doc = previous + 1 + gap;
    const std::uint64_t full_length = std::uint64_t{shortest} + length;
    if (doc > h.last_doc || full_length > 0xffffffffULL || (i == 0 && j == 0 && doc != row.first_doc())) return false;
    if (count > h.max_count || (count > 0 && full_length < h.min_length)) return false;
    float weight = 0;
    if (has_weight != 0) {
      std::uint32_t top = 0;
      std::uint32_t mantissa = 0;
      if (!bits.get(top_bits, top) || !bits.get(mantissa_bits, mantissa)) return false;
      top += lowest_top;
      const std::uint32_t weight_bits = top << 23 | mantissa << (23 - mantissa_bits);
      if (top > 511 || weight_bits == 0) return false;
      weight = std::bit_cast<float>(weight_bits);
      if (!(weight <= h.max_weight)) return false;
    }
    out.push_back({static_cast<std::uint32_t>(doc), count, static_cast<std::uint32_t>(full_length), weight});
    previous = doc;
  }
  return previous == h.last_doc && bits.align() && bits.next() == end;
}

// Rows whose blocks take each way of packing: narrow fields, fields and weight past one 64-bit
// read, fields of 32 bits with lengths near the largest (some without a count, whose lengths no
// header bound checks), weights of -0 beside subnormals (a lowest
// top of 0) and tops whose packed width reaches past nine bits.
std::vector<std::pair<std::string, std::vector<Posting>>> packing_cases() {
  std::mt19937 rng(29);
  std::vector<std::pair<std::string, std::vector<Posting>>> cases;
  cases.emplace_back("spread", make_postings(300, rng));
  std::vector<Posting> dense;
  std::vector<Posting> wide;
  std::vector<Posting> signs;
  std::vector<Posting> high_tops;
  const auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  for (std::uint32_t i = 0; i < 200; ++i) {
    const float weight = i % 5 == 0 ? 0.0F : std::uniform_real_distribution<float>(0.5F, 2)(rng);
    dense.push_back({40 + 2 * i + below(2), 1 + below(3), 80 + below(200), weight});
    wide.push_back({i * 20000000U + below(1000), i % 2 == 0 ? 0xfffffff0U - i : 0,
                    i % 3 == 0 ? 0x10000U : 0xffffff00U + i, float_of(0x7f000000U | below(0x800000))});
    signs.push_back({3 * i, i % 4, 7 + i % 5, float_of(i % 3 == 0 ? 0x80000000U : below(0x400000) + 1)});
    // Tops from 300 to 511 take eight bits, which could give up to 555.
    const std::uint32_t top = i == 0 ? 300 : i == 1 ? 511 : 300 + below(212);
    high_tops.push_back({5 * i + 2, 1, 9, float_of(top << 23 | below(0x800000))});
  }
  cases.emplace_back("dense", dense);
  cases.emplace_back("wide", wide);
  cases.emplace_back("-0 and subnormals", signs);
  cases.emplace_back("high tops", high_tops);
  return cases;
}

TEST(PostingRow, DamageBehindATrueCheckIsRefusedAsByReadingFieldByField) {
  std::mt19937 rng(31);
  for (const auto& [what, postings] : packing_cases()) {
    std::vector<std::uint8_t> bytes;
    encode_row(postings, bytes);
    auto row = RowView::parse(bytes);
    ASSERT_TRUE(row.ok()) << what;
    const std::size_t bodies = 12 + 20 * row->blocks();
    std::size_t refused = 0;
    std::size_t kept = 0;
    auto agree = [&](const std::vector<std::uint8_t>& damaged, std::size_t i, const std::string& how) {
      auto view = RowView::parse(damaged);
      if (!view) return;
      std::vector<Posting> expected;
      const bool readable = read_block_by_fields(*view, damaged, i, expected);
      BlockPostings got;
      ASSERT_EQ(view->decode(i, got), readable) << what << ": " << how;
      if (!readable) {
        ++refused;
        return;
      }
      ++kept;
      ASSERT_EQ(got.size, expected.size()) << what << ": " << how;
      for (std::size_t j = 0; j < got.size; ++j) {
        EXPECT_EQ(got.docs[j], expected[j].doc) << what << ": " << how;
        EXPECT_EQ(got.counts[j], expected[j].count) << what << ": " << how;
        EXPECT_EQ(got.lengths[j], expected[j].length) << what << ": " << how;
        EXPECT_EQ(bits_of(got.weights[j]), bits_of(expected[j].weight)) << what << ": " << how;
      }
    };
    for (std::size_t i = 0; i < row->blocks(); ++i) {
      const std::size_t start = bodies + (i == 0 ? 0 : row->header(i - 1).end);
      const std::size_t end = bodies + row->header(i).end;
      agree(bytes, i, "undamaged");
      // Changed bits anywhere after the check, the widths and varints included, the check then
      // made true again so that only the fields' reading can refuse them.
      for (int trial = 0; trial < 300; ++trial) {
        auto damaged = bytes;
        const int flips = 1 + trial % 3;
        for (int f = 0; f < flips; ++f) {
          const std::size_t at = start + 2 + rng() % (end - start - 2);
          damaged[at] ^= static_cast<std::uint8_t>(1U << (rng() % 8));
        }
        if (trial % 10 == 0) damaged[start + 2 + rng() % 5] = static_cast<std::uint8_t>(rng() % 40);
        const std::uint16_t check = body_check(std::span(damaged).subspan(start + 2, end - start - 2));
        std::memcpy(damaged.data() + start, &check, 2);
        agree(damaged, i, "block " + std::to_string(i) + " trial " + std::to_string(trial));
      }
      // The padding of the last byte.
      for (unsigned bit = 0; bit < 8; ++bit) {
        auto damaged = bytes;
        damaged[end - 1] ^= static_cast<std::uint8_t>(1U << bit);
        const std::uint16_t check = body_check(std::span(damaged).subspan(start + 2, end - start - 2));
        std::memcpy(damaged.data() + start, &check, 2);
        agree(damaged, i, "block " + std::to_string(i) + " last byte bit " + std::to_string(bit));
      }
      // A header's bounds moved just past what its block holds.
      const std::size_t header = 12 + 20 * i;
      for (int field = 0; field < 4; ++field) {
        auto damaged = bytes;
        std::uint32_t value = 0;
        std::memcpy(&value, damaged.data() + header + (field == 0 ? 0 : 4 * field + 4), 4);
        if (field == 0 || field == 2) value -= 1;  // last document, largest count
        if (field == 1) value = bits_of(std::nextafter(std::bit_cast<float>(value), 0.0F));  // largest weight
        if (field == 3) value += 1;  // shortest length with a count
        std::memcpy(damaged.data() + header + (field == 0 ? 0 : 4 * field + 4), &value, 4);
        agree(damaged, i, "block " + std::to_string(i) + " header field " + std::to_string(field));
      }
      if (i == 0) {
        // The row's first document, which its neighbours were checked against.
        auto damaged = bytes;
        damaged[8] ^= 1;
        agree(damaged, i, "first document");
      }
    }
    // Both verdicts were reached.
    EXPECT_GT(refused, 0U) << what;
    EXPECT_GT(kept, 0U) << what;
  }
}

// Chunks of split rows, counting what is read; nothing else.
class ChunkSource : public IndexSource {
 public:
  std::vector<std::vector<std::uint8_t>> held;
  std::vector<std::pair<std::int64_t, std::uint32_t>> reads;

  Result<std::optional<TermRows>> term(std::uint32_t) override { return fail("no terms"); }
  Result<StoredDocument> document(std::uint32_t) override { return fail("no documents"); }
  Result<std::vector<std::uint32_t>> terms(std::span<const std::uint32_t>) override { return fail("no terms"); }
  Result<std::vector<std::u16string>> ids(std::span<const std::uint32_t>) override { return fail("no ids"); }
  Result<std::vector<std::span<const std::uint8_t>>> chunks(std::int64_t first, std::uint32_t count) override {
    reads.emplace_back(first, count);
    if (first < 0 || static_cast<std::size_t>(first) + count > held.size()) return fail("no such chunk");
    return std::vector<std::span<const std::uint8_t>>(held.begin() + first, held.begin() + first + count);
  }
};

TEST(PostingRow, SplitRowsDecodeAsTheWholeRow) {
  std::mt19937 rng(13);
  for (std::size_t size : {1, 129, 1000}) {
    const auto postings = make_postings(size, rng);
    std::vector<std::uint8_t> bytes;
    encode_row(postings, bytes);
    auto whole = RowView::parse(bytes);
    ASSERT_TRUE(whole.ok());
    // One block a chunk, a few, all in one.
    for (std::size_t chunk_bytes : {std::size_t{1}, std::size_t{2500}, bytes.size()}) {
      const std::string what = std::to_string(size) + " postings, chunks of " + std::to_string(chunk_bytes);
      auto split = split_row(bytes, chunk_bytes);
      ASSERT_TRUE(split.ok()) << what;
      auto row = RowView::parse_directory(split->directory);
      ASSERT_TRUE(row.ok()) << what;
      ASSERT_EQ(row->chunks(), split->chunks.size()) << what;
      EXPECT_EQ(row->first_doc(), postings.front().doc);
      // The directory's headers then the chunks are the row again.
      std::vector<std::uint8_t> joined(split->directory.begin(),
                                       split->directory.begin() + static_cast<std::ptrdiff_t>(12 + 20 * row->blocks()));
      for (std::size_t c = 0; c < row->chunks(); ++c) {
        EXPECT_EQ(row->chunk_bytes(c), split->chunks[c].size()) << what;
        std::size_t blocks_in = 0;
        for (std::size_t i = 0; i < row->blocks(); ++i) blocks_in += row->chunk_of(i) == c ? 1 : 0;
        // Over the size only when one block alone is.
        EXPECT_TRUE(split->chunks[c].size() <= chunk_bytes || blocks_in == 1) << what;
        joined.insert(joined.end(), split->chunks[c].begin(), split->chunks[c].end());
      }
      EXPECT_EQ(joined, bytes) << what;
      BlockPostings a;
      BlockPostings b;
      for (std::size_t i = 0; i < row->blocks(); ++i) {
        ASSERT_TRUE(whole->decode(i, a)) << what;
        ASSERT_TRUE(row->decode(i, split->chunks[row->chunk_of(i)], b)) << what;
        ASSERT_EQ(a.size, b.size);
        for (std::size_t j = 0; j < a.size; ++j) {
          EXPECT_EQ(a.docs[j], b.docs[j]);
          EXPECT_EQ(a.weights[j], b.weights[j]);
        }
        // Another chunk's bytes, or its own cut short, are refused.
        const auto& chunk = split->chunks[row->chunk_of(i)];
        EXPECT_FALSE(row->decode(i, chunk.first(chunk.size() - 1), b)) << what;
      }
      for (std::size_t cut = 0; cut < split->directory.size(); ++cut) {
        EXPECT_FALSE(RowView::parse_directory(std::span(split->directory).first(cut)).ok()) << what << " cut " << cut;
      }
    }
  }
}

TEST(TermBlocks, ReadsOnlyTheChunksOfDecodedBlocks) {
  std::mt19937 rng(17);
  // A whole row, then a split one of 16 blocks in 16 chunks.
  std::vector<std::uint8_t> first;
  encode_row(make_postings(100, rng), first);
  auto postings = make_postings(16 * kBlockPostings, rng);
  for (Posting& p : postings) p.doc += 400000000;
  std::vector<std::uint8_t> second;
  encode_row(postings, second);
  auto split = split_row(second, 1);
  ASSERT_TRUE(split.ok());
  ChunkSource source;
  source.held.emplace_back(7, 0);  // chunks numbered from 1
  for (auto chunk : split->chunks) source.held.emplace_back(chunk.begin(), chunk.end());
  TermRows rows{1, {{first, false, 0}, {split->directory, true, 1}}};
  auto blocks = TermBlocks::parse(rows, source);
  ASSERT_TRUE(blocks.ok());
  ASSERT_EQ(blocks->size(), 17U);
  BlockPostings out;
  ASSERT_TRUE(blocks->decode(0, out));
  EXPECT_TRUE(source.reads.empty());
  // Blocks apart are read one chunk each; in order, in runs that grow.
  using Read = std::pair<std::int64_t, std::uint32_t>;
  ASSERT_TRUE(blocks->decode(9, out));
  ASSERT_TRUE(blocks->decode(4, out));
  EXPECT_EQ(out.docs[0], postings[3 * kBlockPostings].doc);
  EXPECT_EQ(source.reads, (std::vector<Read>{{9, 1}, {4, 1}}));
  for (std::size_t b = 5; b < 17; ++b) ASSERT_TRUE(blocks->decode(b, out));
  EXPECT_EQ(out.docs[out.size - 1], postings.back().doc);
  // Every chunk from block 4 on read once, in fewer reads than chunks.
  std::vector<int> times(source.held.size());
  for (const auto& [from, count] : source.reads) {
    for (std::uint32_t c = 0; c < count; ++c) times[static_cast<std::size_t>(from) + c] += 1;
  }
  for (std::size_t c = 1; c < times.size(); ++c) EXPECT_EQ(times[c], c >= 4 ? 1 : 0) << c;
  EXPECT_LT(source.reads.size() - 2, 17U - 5U);
  // A chunk of the wrong size is refused.
  source.held[2].pop_back();
  auto again = TermBlocks::parse(rows, source);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->decode(2, out));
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
  TermRows rows{1, {}};
  for (const auto& row : bytes) rows.rows.push_back({row, false, 0});
  ChunkSource source;
  auto blocks = TermBlocks::parse(rows, source);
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
  std::mt19937 rng(19);
  DocumentEntries spread;
  for (std::uint32_t t = rng() % 1000; spread.terms.size() < 300; t += 1 + rng() % 20000000) {
    spread.terms.push_back(t);
    spread.counts.push_back(rng() % 4);
  }
  DocumentEntries dense;
  for (std::uint32_t t = 0; t < 200; ++t) {
    dense.terms.push_back(0x7fffff00U + t);
    dense.counts.push_back(1 + t % 2);
  }
  // Term numbers as an index gives them: from 0, the common ones small and close together.
  DocumentEntries numbered;
  for (std::uint32_t t = 0; t < 300; ++t) {
    numbered.terms.push_back(t < 200 ? t : 200 + (t - 200) * 37);
    numbered.counts.push_back(1);
  }
  const DocumentEntries cases[] = {
      {},
      numbered,
      {{0}, {0}},
      {{0xffffffffU}, {0xffffffffU}},
      {{0, 5, 6, 70000, 0xfffffffeU, 0xffffffffU}, {0, 1, 2, 0, 300, 1}},
      // One huge count among small ones, and one huge gap among small ones.
      {{1, 2, 3, 4}, {1, 1, 4000000000U, 1}},
      {{1, 2, 3, 0xfffffff0U}, {1, 1, 1, 1}},
      spread,
      dense,
  };
  for (const DocumentEntries& entries : cases) {
    const std::string what = std::to_string(entries.terms.size()) + " entries";
    std::vector<std::uint8_t> bytes;
    encode_entries(entries, bytes);
    // About log2 of the mean gap plus a few bits a term, never the unary run of a large value.
    EXPECT_LE(bytes.size(), 16 + 9 * entries.terms.size()) << what;
    auto back = decode_entries(bytes);
    ASSERT_TRUE(back.ok()) << what;
    EXPECT_EQ(back->terms, entries.terms) << what;
    EXPECT_EQ(back->counts, entries.counts) << what;
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      EXPECT_FALSE(decode_entries(std::span(bytes).first(cut)).ok()) << what << " cut " << cut;
    }
    for (std::uint8_t extra : {0, 1}) {
      auto longer = bytes;
      longer.push_back(extra);
      EXPECT_FALSE(decode_entries(longer).ok()) << what;
    }
    // A changed byte fails or gives ascending distinct terms (never a crash or an overflow).
    for (std::size_t at = 0; at < bytes.size(); ++at) {
      auto damaged = bytes;
      damaged[at] ^= 0x24;
      auto got = decode_entries(damaged);
      if (!got) continue;
      ASSERT_EQ(got->terms.size(), got->counts.size());
      for (std::size_t j = 1; j < got->terms.size(); ++j) EXPECT_LT(got->terms[j - 1], got->terms[j]) << what;
    }
  }
  // Rice-coded random terms take fewer bytes than a varint gap each would, small close numbers
  // about a byte.
  std::vector<std::uint8_t> bytes;
  encode_entries(spread, bytes);
  EXPECT_LT(bytes.size(), 4 * spread.terms.size());
  bytes.clear();
  encode_entries(numbered, bytes);
  EXPECT_LT(bytes.size(), numbered.terms.size());
  // Two entries, the second past the last term: 0xffffffff, then a gap of 1.
  const std::vector<std::uint8_t> past_the_range{2, 0xff, 0xff, 0xff, 0xff, 0x0f, 0, 0, 0};
  EXPECT_FALSE(decode_entries(past_the_range).ok());
}

}  // namespace
}  // namespace vesk::search
