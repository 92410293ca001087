/*
 * Tests a tokenizer from its JSON definition through to finished encodings, using the small
 * fixture. Most tests start from plain_tiny(), which removes the fixture's own padding and
 * truncation, and then set just what they examine. The early tests state exact tokens and ids for
 * added tokens, special tokens, truncation and padding. The later ones check that different routes
 * agree: truncated encoding, stream_ids followed by wrap_ids, large batches and batches from
 * several threads are compared with plain encodings of the same text.
 */
#include "tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "tokenizer/fixture_helpers.h"

namespace vesk::tok {
namespace {

using nlohmann::json;

// The default argument reads the fixture anew for each call, so a test can change its tokenizer
// without affecting another. The definition goes through dump() because from_json takes JSON text.
Tokenizer tiny(const json& definition = fixtures::tiny_definition()) {
  auto t = Tokenizer::from_json(definition.dump());
  // EXPECT is used because ASSERT compiles only in functions that return void.
  EXPECT_TRUE(t.ok()) << t.error().message;
  return std::move(t).value();
}

// The definition without its own padding and truncation.
Tokenizer plain_tiny_from(const json& definition) {
  auto t = tiny(definition);
  t.set_padding(std::nullopt);
  EXPECT_TRUE(t.set_truncation(std::nullopt).ok());
  return t;
}

// The fixture without its own padding and truncation.
Tokenizer plain_tiny() {
  // The fixture cuts to 4 tokens and pads to 16, which would hide the token lists most tests
  // compare.
  auto t = tiny();
  t.set_padding(std::nullopt);
  EXPECT_TRUE(t.set_truncation(std::nullopt).ok());
  return t;
}

TEST(Tokenizer, FromJsonRejectsWhatItCannotFollow) {
  // Replaces one value in a fresh copy of the valid definition, so that a row built with it can be
  // refused for that value alone.
  const auto with = [](const char* pointer, json value) {
    auto d = fixtures::tiny_definition();
    d[json::json_pointer(pointer)] = std::move(value);
    return d.dump();
  };
  // The first rows break the document as a whole: empty, trailing text, wrapped in an array, or
  // led by a UTF-8 byte order mark. The others break one section; for instance the template for a
  // single text names a second sequence "B", or a special token "<s>".
  const std::string definitions[] = {
      "",
      "not json",
      fixtures::tiny_definition().dump() + " x",
      "[" + fixtures::tiny_definition().dump() + "]",
      "42",
      "\xEF\xBB\xBF" + fixtures::tiny_definition().dump(),
      with("/version", "2.0"),
      with("/normalizer", json{{"type", "Precompiled"}}),
      with("/pre_tokenizer", json{{"type", "ByteLevel"}}),
      with("/post_processor", json{{"type", "RobertaProcessing"}}),
      with("/post_processor/single/1", json{{"Sequence", {{"id", "B"}, {"type_id", 0}}}}),
      with("/post_processor/single/0", json{{"SpecialToken", {{"id", "<s>"}, {"type_id", 0}}}}),
      with("/decoder", json{{"type", "Mystery"}}),
      with("/model", json{{"type", "Unigram"}, {"vocab", json::array()}}),
      with("/added_tokens/0/content", 7),
      with("/added_tokens/0/lstrip", "no"),
      with("/padding", json{{"strategy", "Sometimes"}}),
      with("/truncation", json{{"max_length", -1}}),
  };
  for (const auto& d : definitions) EXPECT_FALSE(Tokenizer::from_json(d).ok()) << d.substr(0, 80);
  // Whitespace around the document is allowed, so the row ending in " x" fails because of the x
  // and not the space.
  EXPECT_TRUE(Tokenizer::from_json("\n\t " + fixtures::tiny_definition().dump() + " \n").ok());
}

TEST(Tokenizer, EncodesWithSpecialTokensAndAddedTokens) {
  const auto t = plain_tiny();
  struct Case {
    const char* text;
    std::vector<std::string> tokens;
  };
  // Control characters go before words are split, so the last row joins a and b into "ab". A word
  // the vocabulary cannot build becomes one [UNK] as a whole, as "zebra" does, while
  // "Unbelievable" is built from three entries, the later ones marked with ##.
  const Case cases[] = {
      {"The cat sat.", {"[CLS]", "the", "cat", "sat", ".", "[SEP]"}},
      {"", {"[CLS]", "[SEP]"}},
      {" \t\n ", {"[CLS]", "[SEP]"}},
      {"Unbelievable CATS!", {"[CLS]", "un", "##believ", "##able", "cat", "##s", "!", "[SEP]"}},
      // Raw-matched added tokens keep their spelling; "[mask]" is just text.
      {"the[MASK]cat [mask]", {"[CLS]", "the", "[MASK]", "cat", "[", "mask", "]", "[SEP]"}},
      {"Caf\u00e9 \u4e2d\u4e2d", {"[CLS]", "cafe", "\u4e2d", "\u4e2d", "[SEP]"}},
      {"\u0130", {"[CLS]", "i", "[SEP]"}},
      {"zebra \xf0\x9f\x98\x80", {"[CLS]", "[UNK]", "[UNK]", "[SEP]"}},
      {"a\x01\x7f\u200b"
       "b",
       {"[CLS]", "ab", "[SEP]"}},
  };
  for (const auto& c : cases) {
    auto e = t.encode(c.text, true);
    ASSERT_TRUE(e.ok()) << e.error().message;
    EXPECT_EQ(e->tokens, c.tokens) << c.text;
    EXPECT_EQ(e->ids.size(), c.tokens.size());
    // With padding off the mask is 1 throughout, special tokens included.
    EXPECT_EQ(e->attention_mask, std::vector<uint32_t>(c.tokens.size(), 1));
    EXPECT_EQ(e->type_ids, std::vector<uint32_t>(c.tokens.size(), 0));
    // Looking up the token strings must lead back to the ids, which ties the two parallel lists
    // together.
    for (size_t i = 0; i < c.tokens.size(); ++i) EXPECT_EQ(t.token_to_id(c.tokens[i]), e->ids[i]) << c.tokens[i];
  }
  auto bare = t.encode("the cat", false);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->tokens, (std::vector<std::string>{"the", "cat"}));
}

TEST(Tokenizer, NormalizedAddedTokenIsMatchedInNormalizedText) {
  auto t = plain_tiny();
  // Re-adding [MASK] as normalized keeps its id but matches it after lowercasing.
  EXPECT_EQ(t.add_special_tokens({AddedToken{"[MASK]", false, false, false, true, true}}), 1u);
  // Both spellings now match, and the token strings show the lowercased text rather than the
  // spelling in the input. The single letter b has no entry of its own, hence [UNK].
  auto e = t.encode("a [MASK] [mask] b", true);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->tokens, (std::vector<std::string>{"[CLS]", "a", "[mask]", "[mask]", "[UNK]", "[SEP]"}));
  EXPECT_EQ(e->ids[2], 4u);
  EXPECT_EQ(e->ids[3], 4u);
  // The identical token again is ignored.
  EXPECT_EQ(t.add_special_tokens({AddedToken{"[MASK]", false, false, false, true, true}}), 0u);
}

TEST(Tokenizer, AddedTokensMatchLeftmostLongestWithTheirFlags) {
  auto t = plain_tiny();
  // The first three flags ask for a whole-word match, for taking in whitespace on the left, and
  // for taking it in on the right; the fourth matches in normalized text.
  t.add_special_tokens(
      {AddedToken{"<x>", false, false, false, false, true}, AddedToken{"<x>>", false, false, false, false, true},
       AddedToken{"<l>", false, true, false, false, true}, AddedToken{"<r>", false, false, true, false, true},
       AddedToken{"cat", true, false, false, true, false}});
  struct Case {
    const char* text;
    std::vector<std::string> tokens;
  };
  // At the start of "<x>><x>" both "<x>" and "<x>>" fit, and the longer one wins, leaving "<x>"
  // for the rest. A stripping token carries the spaces it takes in its token string, as in "
  // <l>".
  const Case cases[] =
      {
          {"<x>><x>", {"<x>>", "<x>"}},       {"a  <l>  a", {"a", "  <l>", "a"}},
          {"a  <r>  a", {"a", "<r>  ", "a"}}, {"the cat sat", {"the", "cat", "sat"}},
          {"cats", {"cat", "##s"}},  // single-word token inside a word is plain text
      };
  for (const auto& c : cases) {
    auto e = t.encode(c.text, false);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->tokens, c.tokens) << c.text;
  }
  EXPECT_EQ(t.token_to_id("cat"), 6u);   // already in the vocabulary: keeps its id
  EXPECT_EQ(t.token_to_id("<x>"), 27u);  // new: after the vocabulary
  EXPECT_EQ(t.token_to_id("<x>>"), 28u);
}

TEST(Tokenizer, VocabularyListsAddedTokensOverModelOnes) {
  auto t = plain_tiny();
  t.add_special_tokens({AddedToken{"<new>", false, false, false, false, true}});
  auto vocab = t.get_vocab(true);
  // The map merges equal strings, so a token listed twice would make it smaller than the list.
  std::map<std::string, uint32_t> by_token(vocab.begin(), vocab.end());
  EXPECT_EQ(vocab.size(), by_token.size()) << "no string listed twice";
  EXPECT_EQ(by_token.size(), 28u);
  EXPECT_EQ(by_token["<new>"], 27u);
  EXPECT_EQ(by_token["cat"], 6u);
  // Without added tokens the count drops back from 28 to the model's own 27.
  EXPECT_EQ(t.get_vocab(false).size(), 27u);
  // Ids spell back to the listed strings, added ones included; an unknown id to nothing.
  for (const auto& [token, id] : vocab) EXPECT_EQ(t.id_to_token(id), token);
  // "<new>" took id 27, so 28 is the first id not in use.
  EXPECT_EQ(t.id_to_token(28), std::nullopt);
}

TEST(Tokenizer, BatchCanLeaveOutPaddingAndTokenStrings) {
  auto t = plain_tiny();
  t.set_padding(PaddingParams{});
  const std::vector<std::string> texts{"the cat sat", "unbelievable", ""};
  auto padded = t.encode_batch(texts, true);
  // Turning padding off here overrides the tokenizer's setting for this call only; the single
  // encodings below still run with padding set.
  auto bare = t.encode_batch(texts, true, {.padding = false, .token_strings = false});
  ASSERT_TRUE(padded.ok() && bare.ok());
  ASSERT_EQ(bare->size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const auto alone = t.encode(texts[i], true);
    EXPECT_EQ((*bare)[i].ids, alone->ids) << i;
    EXPECT_EQ((*bare)[i].attention_mask, alone->attention_mask) << i;
    EXPECT_TRUE((*bare)[i].tokens.empty()) << i;
    // "the cat sat" and "unbelievable" both give three tokens plus the two special ones, so the
    // empty text is padded from 2 to 5.
    EXPECT_EQ((*padded)[i].ids.size(), 5u) << i;
  }
}

TEST(Tokenizer, TruncationCountsTheSpecialTokens) {
  auto t = plain_tiny();
  // The limit of 4 includes [CLS] and [SEP], which leaves room for two text tokens.
  ASSERT_TRUE(t.set_truncation(TruncationParams{4, 0, TruncationStrategy::LongestFirst, Direction::Right}).ok());
  auto e = t.encode("the cat sat", true);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->tokens, (std::vector<std::string>{"[CLS]", "the", "cat", "[SEP]"}));
  // Without special tokens all four places hold text.
  EXPECT_EQ(t.encode("the cat sat a", false)->tokens, (std::vector<std::string>{"the", "cat", "sat", "a"}));
  EXPECT_EQ(t.encode("the cat sat a cat", false)->tokens.size(), 4u);
  // Direction::Left drops tokens from the front. At a limit of 2 there is no room for text, so the
  // direction makes no difference yet; at 3, further down, "sat" survives and not "the".
  ASSERT_TRUE(t.set_truncation(TruncationParams{2, 0, TruncationStrategy::LongestFirst, Direction::Left}).ok());
  EXPECT_EQ(t.encode("the cat sat", true)->tokens, (std::vector<std::string>{"[CLS]", "[SEP]"}));
  // The special tokens are not cut: a limit of 0 still gives two ids, so a result can be longer
  // than max_length.
  ASSERT_TRUE(t.set_truncation(TruncationParams{0, 0, TruncationStrategy::LongestFirst, Direction::Right}).ok());
  EXPECT_EQ(t.encode("the cat sat", true)->tokens, (std::vector<std::string>{"[CLS]", "[SEP]"}));
  ASSERT_TRUE(t.set_truncation(TruncationParams{3, 0, TruncationStrategy::LongestFirst, Direction::Left}).ok());
  EXPECT_EQ(t.encode("the cat sat", true)->tokens, (std::vector<std::string>{"[CLS]", "sat", "[SEP]"}));
  // set_truncation can refuse its parameters, so its status has to be checked.
  EXPECT_FALSE(t.set_truncation(TruncationParams{4, 2, TruncationStrategy::LongestFirst, Direction::Right}).ok());
}

TEST(Tokenizer, BatchPadsToTheLongestOnTheRight) {
  auto t = plain_tiny();
  PaddingParams padding;
  // The pad id is deliberately the same as that of [SEP], so that ids alone cannot tell padding
  // from text and the attention mask has to.
  padding.pad_id = 3;
  padding.pad_token = "[SEP]";
  t.set_padding(padding);
  auto batch = t.encode_batch({"a", "the cat sat the cat", ""}, true);
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch->size(), 3u);
  for (const auto& e : *batch) {
    EXPECT_EQ(e.ids.size(), 7u);
    EXPECT_EQ(e.tokens.size(), 7u);
    EXPECT_EQ(e.type_ids, std::vector<uint32_t>(7, 0));
  }
  const auto& first = (*batch)[0];
  // "a" encodes to 2, 14, 3; four pads bring it to 7, the length of the five-word text with its
  // special tokens. The first 3 is the real [SEP] and has mask 1.
  EXPECT_EQ(first.ids, (std::vector<uint32_t>{2, 14, 3, 3, 3, 3, 3}));
  EXPECT_EQ(first.attention_mask, (std::vector<uint32_t>{1, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ((*batch)[1].attention_mask, std::vector<uint32_t>(7, 1));
  // A text alone is padded to its own length only.
  EXPECT_EQ(t.encode("a", true)->ids.size(), 3u);
  // The length is rounded up to a multiple of 4, so even a text alone grows, from 3 ids to 4.
  padding.pad_to_multiple_of = 4;
  t.set_padding(padding);
  EXPECT_EQ(t.encode("a", true)->ids.size(), 4u);
}

TEST(Tokenizer, DefinitionPaddingAndTruncationApplyUntilReplaced) {
  auto t = tiny();
  ASSERT_TRUE(t.truncation().has_value());
  EXPECT_EQ(t.truncation()->max_length, 4u);
  ASSERT_TRUE(t.padding().has_value());
  EXPECT_EQ(t.padding()->strategy, PaddingStrategy::Fixed);
  auto e = t.encode("the cat sat", true);
  ASSERT_TRUE(e.ok());
  // Truncation comes before padding: the text is cut to 4 tokens, special ones included, and 12
  // pads fill it to the fixed length. The mask therefore counts 4.
  EXPECT_EQ(e->ids.size(), 16u);
  EXPECT_EQ(std::count(e->attention_mask.begin(), e->attention_mask.end(), 1u), 4);
}

TEST(Tokenizer, InvalidUtf8IsAnError) {
  const auto t = plain_tiny();
  // The rows are a byte that UTF-8 does not use, a sequence cut short, an overlong form, a
  // surrogate, a code point above U+10FFFF and a stray continuation byte. The last literal is
  // split because "\x80b" would be read as one longer hex escape.
  const std::string bad[] = {"\xff",
                             "ab\xc3",
                             "\xc0\xaf",
                             "\xed\xa0\x80",
                             "\xf4\x90\x80\x80",
                             "a\x80"
                             "b"};
  for (const auto& text : bad) {
    EXPECT_FALSE(t.encode(text, true).ok());
    // One bad text fails the whole batch, even beside a good one.
    EXPECT_FALSE(t.encode_batch({"fine", text}, true).ok());
  }
  // NUL is valid UTF-8. The explicit length is needed, as the string would otherwise end after the
  // a.
  EXPECT_TRUE(t.encode(std::string("a\0b", 3), true).ok());
}

// A long text is read only as far as truncation keeps it, or streamed in pieces:
// whatever the pipeline, the tokens are those of the whole text, at every cut of the
// reading.
TEST(Tokenizer, LongTextReadInPiecesKeepsTheTokensOfTheWholeText) {
  struct Setup {
    const char* name;
    json normalizer;
    json pre_tokenizer;
    std::vector<AddedToken> added;
  };
  const json bert_normalizer = fixtures::tiny_definition()["normalizer"];
  const json bert_pre_tokenizer = fixtures::tiny_definition()["pre_tokenizer"];
  const Setup setups[] = {
      {"bert", bert_normalizer, bert_pre_tokenizer, {}},
      {"sequences",
       json{{"type", "Sequence"},
            {"normalizers",
             json::array({json{{"type", "NFD"}}, json{{"type", "Lowercase"}}, json{{"type", "StripAccents"}}})}},
       json{{"type", "Sequence"},
            {"pretokenizers",
             json::array({json{{"type", "Punctuation"}, {"behavior", "MergedWithNext"}},
                          json{{"type", "Digits"}, {"individual_digits", false}}, json{{"type", "WhitespaceSplit"}}})}},
       {}},
      // Read whole: a stripping token takes the whitespace into its text; Strip and a
      // split that keeps whitespace see the whole text.
      {"stripping token", bert_normalizer, bert_pre_tokenizer, {AddedToken{"<r>", false, false, true, false, true}}},
      {"strip", json{{"type", "Strip"}}, json{{"type", "Punctuation"}}, {}},
      {"spaced token", bert_normalizer, bert_pre_tokenizer, {AddedToken{"the cat", false, false, false, false, true}}},
  };
  // The fragments include decomposed accents, "\r\n", runs of spaces and added tokens, where a cut
  // in the wrong place would change the tokens.
  const char* fragments[] = {
      "the", "cat", "sat", "Unbelievable", "CAF\u00c9", "cafe\u0301", "\u4e2d\u4e2d", "\u0130", "<r>", "[MASK]", ",",
      "!!",  "12",  "3",   "\t",           "\n",        "\r\n",       "  ",           " ",      "ab",  "the cat"};
  std::string text;
  // A fixed seed with unsigned arithmetic, which wraps modulo 2^32, gives the same text on each
  // run, so a failure can be repeated.
  uint32_t state = 12345;
  while (text.size() < 100'000) {
    state = state * 1664525u + 1013904223u;
    // Now and then a run of 150 x's stands in for a fragment. About one time in three no space
    // follows, so neighbours fuse into longer words such as "thecat".
    text += (state >> 24) % 40 == 0 ? std::string(150, 'x') : fragments[(state >> 8) % std::size(fragments)];
    if ((state >> 20) % 3 != 0) text += ' ';
  }
  for (const Setup& setup : setups) {
    json definition = fixtures::tiny_definition();
    definition["normalizer"] = setup.normalizer;
    definition["pre_tokenizer"] = setup.pre_tokenizer;
    // The reference encoding has neither truncation nor padding. The tokenizers compared with it
    // must get the same added tokens, or "<r>" and "the cat" would split differently.
    auto whole_tokenizer = plain_tiny_from(definition);
    whole_tokenizer.add_special_tokens(setup.added);
    auto whole = whole_tokenizer.encode(text, true);
    ASSERT_TRUE(whole.ok()) << setup.name;
    // Guards the test itself: the text must be long enough for limits such as 512 and 2000 to cut
    // something.
    ASSERT_GT(whole->ids.size(), 4'000u) << setup.name;
    // Streamed under a truncation that would keep almost nothing: the whole text anyway.
    auto streaming_tokenizer = plain_tiny_from(definition);
    streaming_tokenizer.add_special_tokens(setup.added);
    ASSERT_TRUE(streaming_tokenizer.set_truncation(TruncationParams{3, 0, TruncationStrategy::LongestFirst}).ok());
    std::vector<uint32_t> streamed;
    size_t pieces = 0;
    // Gathers the pieces in arrival order. A span owns no ids, so they are copied out before the
    // sink returns, and an empty piece counts as a failure.
    auto sink = [&](std::span<const uint32_t> ids) -> Status {
      EXPECT_FALSE(ids.empty());
      ++pieces;
      streamed.insert(streamed.end(), ids.begin(), ids.end());
      return {};
    };
    ASSERT_TRUE(streaming_tokenizer.stream_ids(text, sink).ok()) << setup.name;
    // The streamed ids carry no special tokens; wrap_ids adds them, after which the list must
    // equal the whole encoding.
    EXPECT_EQ(streaming_tokenizer.wrap_ids(streamed).ids, whole->ids) << setup.name;
    EXPECT_EQ(streaming_tokenizer.special_token_count(), 2u);
    // More than one piece is demanded just of this setup; for the others the ids alone are
    // compared.
    if (std::string(setup.name) == "bert") {  // a long text is not held whole
      EXPECT_GT(pieces, 1u);
    }
    // The limits run from no room for text, through cuts inside it, to exactly the full length and
    // 10 above it, where nothing is removed.
    for (size_t max_length :
         {size_t{2}, size_t{3}, size_t{512}, size_t{2000}, size_t{9001}, whole->ids.size(), whole->ids.size() + 10}) {
      auto truncated_tokenizer = plain_tiny_from(definition);
      truncated_tokenizer.add_special_tokens(setup.added);
      ASSERT_TRUE(
          truncated_tokenizer.set_truncation(TruncationParams{max_length, 0, TruncationStrategy::LongestFirst}).ok());
      auto truncated = truncated_tokenizer.encode(text, true);
      ASSERT_TRUE(truncated.ok());
      // For example, a limit of 512 keeps 510 text tokens, and a limit of 2 keeps none. Taking the
      // minimum first covers limits beyond the text's length.
      const size_t kept = std::min(max_length, whole->ids.size()) - 2;
      ASSERT_EQ(truncated->ids.size(), kept + 2) << setup.name << " " << max_length;
      // The last token is left out because it is [SEP], while the whole encoding usually has a
      // text token at that place.
      EXPECT_TRUE(std::equal(truncated->tokens.begin(), truncated->tokens.end() - 1, whole->tokens.begin()))
          << setup.name << " " << max_length;
      EXPECT_TRUE(std::equal(truncated->ids.begin(), truncated->ids.end() - 1, whole->ids.begin()))
          << setup.name << " " << max_length;
      EXPECT_EQ(truncated->tokens.back(), "[SEP]");
    }
  }
  // Bytes far beyond what is kept are still checked.
  auto t = tiny();
  EXPECT_FALSE(t.encode(text + "\xff", true).ok());
  EXPECT_FALSE(t.stream_ids(text + "\xff", [](std::span<const uint32_t>) -> Status { return {}; }).ok());
  // A sink's failure stops the reading and is the call's.
  size_t calls = 0;
  const Status stopped = t.stream_ids(text, [&](std::span<const uint32_t>) -> Status {
    ++calls;
    return fail("enough");
  });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message, "enough");
  EXPECT_EQ(calls, 1u);
  // An empty text gives no piece; its wrapped form is the special tokens alone.
  EXPECT_TRUE(t.stream_ids("", [](std::span<const uint32_t>) -> Status { return fail("a piece"); }).ok());
  // tiny() would pad the empty encoding to its fixed length, so the comparison needs a tokenizer
  // without padding.
  const auto plain = plain_tiny();
  EXPECT_EQ(plain.wrap_ids({}).ids, plain.encode("", true)->ids);
}

TEST(Tokenizer, LargeBatchMatchesSingleEncodingsInOrder) {
  auto t = plain_tiny();
  PaddingParams padding;
  t.set_padding(padding);
  std::vector<std::string> texts;
  const char* words[] = {"the", "cat", "sat", "unbelievable", "cats", "caf\u00e9", "\u4e2d", "zzz", ",", "[MASK]"};
  for (size_t i = 0; i < 3000; ++i) {
    std::string text;
    // Builds 1 to 13 words, varying with i. Text 1 takes words 7 and 10 % 10 = 0, giving "zzz the
    // ".
    for (size_t k = 0; k <= i % 13; ++k) text += std::string(words[(i * 7 + k * 3) % 10]) + " ";
    texts.push_back(text);
  }
  auto batch = t.encode_batch(texts, true);
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch->size(), texts.size());
  // Row 0 is a single word, but padding has already stretched it to the length of the longest
  // text, which the other rows must share.
  const size_t longest = (*batch)[0].ids.size();
  for (size_t i = 0; i < texts.size(); ++i) {
    auto single = t.encode(texts[i], true);
    ASSERT_TRUE(single.ok());
    const auto& row = (*batch)[i];
    ASSERT_EQ(row.ids.size(), longest);
    // The unpadded encoding must be the start of the row in the same position, which also shows
    // that the batch keeps the input order.
    ASSERT_TRUE(std::equal(single->ids.begin(), single->ids.end(), row.ids.begin())) << i;
    // What follows the text must be padding, whose id is 0 by default.
    ASSERT_TRUE(std::all_of(row.ids.begin() + static_cast<ptrdiff_t>(single->ids.size()), row.ids.end(),
                            [](uint32_t id) { return id == 0; }));
  }
}

TEST(Tokenizer, ConcurrentBatchesShareTheWorkersSafely) {
  auto t = plain_tiny();
  t.set_padding(PaddingParams{});
  std::vector<std::vector<std::string>> inputs(4);
  for (size_t k = 0; k < inputs.size(); ++k) {
    // Shifting the run of a's by k makes the four batches differ: for i = 0 they start with one,
    // two, three and four. Results handed to the wrong caller would show up.
    for (size_t i = 0; i < 2000; ++i)
      inputs[k].push_back(std::string(1 + (i + k) % 40, 'a') + " the cat " + std::to_string(i));
  }
  // The expected encodings are made one text at a time before the threads start, so they do not
  // depend on concurrent work.
  std::vector<std::vector<Encoding>> expected;
  for (const auto& in : inputs) {
    std::vector<Encoding> one;
    for (const auto& text : in) one.push_back(*t.encode(text, true));
    expected.push_back(std::move(one));
  }
  // One slot per caller, sized in advance: each thread fills its own slot, so the vector needs no
  // lock and does not move while they run.
  std::vector<std::optional<Result<std::vector<Encoding>>>> got(inputs.size());
  std::vector<std::thread> callers;
  for (size_t k = 0; k < inputs.size(); ++k) {
    // k is captured by value because the loop variable changes while the thread runs; the rest is
    // by reference and stays alive until the joins below.
    callers.emplace_back([&, k] { got[k].emplace(t.encode_batch(inputs[k], true)); });
  }
  for (auto& c : callers) c.join();
  for (size_t k = 0; k < inputs.size(); ++k) {
    ASSERT_TRUE(got[k]->ok());
    const auto& batch = got[k]->value();
    ASSERT_EQ(batch.size(), inputs[k].size());
    for (size_t i = 0; i < batch.size(); ++i) {
      // Batch rows may be padded beyond the single encoding, so just the expected ids are
      // compared, from the start of the row.
      ASSERT_TRUE(std::equal(expected[k][i].ids.begin(), expected[k][i].ids.end(), batch[i].ids.begin()))
          << k << ' ' << i;
    }
  }
}

}  // namespace
}  // namespace vesk::tok
