/*
 * Loads a tokenizer.json definition and turns text into encodings. Text passes through added-token
 * matching, normalization, a second matching, pre-tokenization and the WordPiece model; the tokens
 * are then truncated, wrapped in special tokens and padded, in that order. Tokenizer keeps its
 * state in Impl, whose tokenize_text is the one path that encode, encode_batch and stream_ids
 * share. Long texts are read in pieces where the stages allow cuts before whitespace. After a
 * change to the added tokens the spelling index must be rebuilt.
 */
#include "tokenizer/tokenizer.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/processor_count.h"
#include "base/strict_json.h"
#include "base/utf8_check.h"
#include "tokenizer/added_vocabulary.h"
#include "tokenizer/json_fields.h"
#include "tokenizer/normalizers.h"
#include "tokenizer/padding_truncation.h"
#include "tokenizer/parallel_for.h"
#include "tokenizer/post_processor.h"
#include "tokenizer/pre_tokenizers.h"
#include "tokenizer/utf8.h"
#include "tokenizer/wordpiece_model.h"

namespace vesk::tok {

namespace {

// Below this many bytes of text a batch is encoded on the calling thread alone.
constexpr size_t MIN_PARALLEL_BYTES = size_t{16} * 1024;
// Each worker should get at least this many bytes of text.
constexpr size_t MIN_BYTES_PER_WORKER = size_t{8} * 1024;
// A text that will be truncated, or is streamed, is read in pieces of about this many
// bytes, cut before whitespace: a truncated text costs what is kept of it, a streamed one
// holds one piece's tokens at a time.
constexpr size_t PIECE_READ_BYTES = size_t{8} * 1024;

// The start of the first ASCII space, tab, CR or LF at or after `from`; the end when none.
size_t next_cut(std::string_view text, size_t from) {
  // Callers add PIECE_READ_BYTES to their start, so from can lie past the end. The result is
  // always beyond that start, which keeps their loops moving.
  if (from >= text.size()) return text.size();
  const size_t at = text.find_first_of(" \t\r\n", from);
  return at == std::string_view::npos ? text.size() : at;
}

bool known_decoder(const nlohmann::json& value) {
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return false;
  static const char* const KNOWN[] = {"WordPiece", "BPEDecoder", "ByteLevel", "Metaspace", "CTC",
                                      "Sequence",  "Replace",    "Fuse",      "Strip",     "ByteFallback"};
  return std::any_of(std::begin(KNOWN), std::end(KNOWN), [&](const char* k) { return *type == k; });
}

Result<std::vector<AddedToken>> added_tokens_from_json(const nlohmann::json& value) {
  std::vector<AddedToken> tokens;
  if (value.is_null()) return tokens;
  if (!value.is_array()) return fail("added_tokens must be an array");
  for (const auto& item : value) {
    if (!item.is_object()) return fail("added token must be an object");
    auto content = json::required_string(item, "content");
    auto id = json::optional_count(item, "id", 0);
    // optional_count gives 0 for a missing id, so contains tells a real 0 from an absent one.
    if (!content || !id || !item.contains("id")) return fail("added token needs id and content");
    AddedToken token;
    token.content = *content;
    auto single_word = json::optional_bool(item, "single_word", false);
    auto lstrip = json::optional_bool(item, "lstrip", false);
    auto rstrip = json::optional_bool(item, "rstrip", false);
    auto normalized = json::optional_bool(item, "normalized", true);
    auto special = json::optional_bool(item, "special", false);
    if (!single_word || !lstrip || !rstrip || !normalized || !special)
      return fail("added token flags must be booleans");
    token.single_word = *single_word;
    token.lstrip = *lstrip;
    token.rstrip = *rstrip;
    token.normalized = *normalized;
    token.special = *special;
    tokens.push_back(std::move(token));
  }
  return tokens;
}

}  // namespace

// The pipeline stages and settings behind a Tokenizer. normalizer, pre_tokenizer and
// post_processor may be null, which skips that stage; padding and truncation are off when empty.
struct Tokenizer::Impl {
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<PostProcessor> post_processor;
  WordPieceModel model;
  AddedVocabulary added;
  std::optional<PaddingParams> padding;
  std::optional<TruncationParams> truncation;
  // id -> the string id_to_token gives, viewing the model's or the added vocabulary.
  std::unordered_map<uint32_t, std::string_view> spelling;

  // Model entries first, then added tokens over them, as get_vocab lists them.
  void index_spellings() {
    spelling.clear();
    spelling.reserve(model.size() + added.ids().size());
    // Later inserts win, so an id that both vocabularies hold shows the added token's text. The
    // views point into strings owned by model and added, so a change to either calls for a new
    // index.
    for (const auto& [token, id] : model.vocabulary()) spelling.insert_or_assign(id, std::string_view(token));
    for (const auto& [token, id] : added.ids()) spelling.insert_or_assign(id, std::string_view(token));
  }

  size_t added_by_processor() const { return post_processor ? post_processor->added_tokens() : 0; }

  // Whether tokenizing a text in pieces cut before whitespace gives the tokens of the
  // whole text, token for token.
  bool cuts_at_whitespace() const {
    // A null normalizer changes nothing and can't object, but a null pre_tokenizer hands the text
    // to the model as one word, so a cut would show. Local is not enough, as a piece across the
    // cut would come out in two parts.
    return (!normalizer || normalizer->cuts_at_whitespace()) && pre_tokenizer &&
           pre_tokenizer->cut_at_whitespace() == PreTokenizer::Cut::Splits && added.cuts_at_whitespace();
  }

  // Appends the tokens of `text`, stopping (when the pipeline allows cutting) soon
  // after `wanted` tokens are there; the tokens up to `wanted` are those of the whole.
  Status tokenize_prefix(std::string_view text, size_t wanted, std::vector<Token>& tokens) const {
    // The plain path may give more than wanted tokens, and so may the last piece below; the caller
    // truncates.
    if (wanted == SIZE_MAX || text.size() <= PIECE_READ_BYTES || !cuts_at_whitespace()) {
      return tokenize_text(text, tokens);
    }
    for (size_t start = 0; start < text.size() && tokens.size() < wanted;) {
      // A piece runs for PIECE_READ_BYTES and then on to the next whitespace, which opens the
      // following piece: if the first whitespace from byte 8192 on is at 8200, the first piece is
      // bytes 0 to 8199.
      const size_t end = next_cut(text, start + PIECE_READ_BYTES);
      if (auto status = tokenize_text(text.substr(start, end - start), tokens); !status) return status;
      start = end;
    }
    return {};
  }

  // Hands the ids of the whole text to `sink` piece by piece (one piece when cutting is
  // not exact), stopping at sink's first failure.
  Status stream_ids(std::string_view text, const IdSink& sink) const {
    // Checked once for the whole text, before any id reaches sink; pieces cut before an ASCII byte
    // of valid UTF-8 are valid too.
    if (!base::is_valid_utf8(text)) return fail("input is not valid UTF-8");
    const bool in_pieces = text.size() > PIECE_READ_BYTES && cuts_at_whitespace();
    std::vector<Token> tokens;
    std::vector<uint32_t> ids;
    size_t start = 0;
    // The body runs at least once, so an empty text still passes through tokenize_text, as it does
    // in encode.
    do {
      const size_t end = in_pieces ? next_cut(text, start + PIECE_READ_BYTES) : text.size();
      tokens.clear();
      if (auto status = tokenize_text(text.substr(start, end - start), tokens); !status) return status;
      ids.clear();
      for (const Token& token : tokens) ids.push_back(token.id);
      // sink is never called with an empty list. ids is reused for the next piece, so sink must
      // not hold on to a view of it.
      if (!ids.empty()) {
        if (auto status = sink(ids); !status) return status;
      }
      start = end;
    } while (start < text.size());
    return {};
  }

  Status tokenize_text(std::string_view text, std::vector<Token>& tokens) const {
    std::vector<TextPiece> raw_pieces;
    // First pass, over the raw text: added tokens matched here go out at once and so bypass
    // normalization and the model. The second pass below matches against the normalized text.
    added.split(text, false, raw_pieces);
    std::vector<TextPiece> pieces;
    std::vector<std::string_view> words;
    std::string normalized;
    for (const auto& raw : raw_pieces) {
      if (raw.id) {
        tokens.push_back(Token{*raw.id, std::string(raw.text)});
        continue;
      }
      // The buffers are reused for each raw piece and words holds mere views, so the words are
      // tokenized before the next round overwrites what they view.
      normalized.assign(raw.text);
      if (normalizer) normalizer->normalize(normalized);
      pieces.clear();
      added.split(normalized, true, pieces);
      for (const auto& piece : pieces) {
        if (piece.id) {
          tokens.push_back(Token{*piece.id, std::string(piece.text)});
          continue;
        }
        words.clear();
        if (pre_tokenizer) {
          pre_tokenizer->split(piece.text, words);
        } else {
          words.push_back(piece.text);
        }
        for (auto word : words) {
          if (auto status = model.tokenize(word, tokens); !status) return status;
        }
      }
    }
    return {};
  }

  Result<Encoding> encode_unpadded(std::string_view text, bool add_special_tokens, bool token_strings = true) const {
    if (!base::is_valid_utf8(text)) return fail("input is not valid UTF-8");
    // The limit for the text's own tokens, used twice: to stop reading early and, since reading
    // may overshoot, to cut exactly below.
    const size_t kept = kept_tokens(add_special_tokens);
    // Truncation from the left keeps the end: the whole text is read.
    const bool keeps_start = truncation && truncation->direction == Direction::Right;
    std::vector<Token> tokens;
    if (auto status = tokenize_prefix(text, keeps_start ? kept : SIZE_MAX, tokens); !status) {
      return forward_error(std::move(status));
    }
    Encoding encoding;
    encoding.ids.reserve(tokens.size() + 2);
    for (const auto& t : tokens) encoding.ids.push_back(t.id);
    if (token_strings) {
      encoding.tokens.reserve(tokens.size() + 2);
      for (auto& t : tokens) encoding.tokens.push_back(std::move(t.value));
    }
    encoding.type_ids.assign(encoding.ids.size(), 0);
    encoding.attention_mask.assign(encoding.ids.size(), 1);
    encoding.special_tokens_mask.assign(encoding.ids.size(), 0);
    // Truncation goes first, on the text alone, so the special tokens added next are never cut
    // off.
    if (truncation) truncate(encoding, kept, truncation->direction);
    if (post_processor) post_processor->process(encoding, add_special_tokens);
    // process may have put in the special tokens' strings; without the text's own they would not
    // line up with ids.
    if (!token_strings) encoding.tokens = {};
    return encoding;
  }

  // How many of a text's own tokens truncation keeps; SIZE_MAX without truncation.
  size_t kept_tokens(bool add_special_tokens) const {
    if (!truncation) return SIZE_MAX;
    const size_t n_added = added_by_processor();
    size_t max_length = truncation->max_length;
    // Room is left for the special tokens: max_length 128 with 2 added keeps 126. With max_length
    // 1 the result is 0, where a plain unsigned subtraction would wrap to a huge limit.
    if (add_special_tokens && n_added > 0) max_length = max_length > n_added ? max_length - n_added : 0;
    return max_length;
  }
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<Tokenizer> Tokenizer::from_json(std::string_view text) {
  try {
    const auto doc = base::parse_json_strict(text);
    if (doc.is_discarded() || !doc.is_object()) return fail("tokenizer definition is not a JSON object");
    if (auto version = doc.find("version"); version != doc.end() && *version != "1.0") {
      return fail("unsupported tokenizer version");
    }
    // field returns a reference, so an absent key needs a null value that outlives the call;
    // absent and null sections are then treated alike.
    static const nlohmann::json NONE;
    const auto field = [&](const char* key) -> const nlohmann::json& {
      auto it = doc.find(key);
      return it == doc.end() ? NONE : *it;
    };
    auto impl = std::make_unique<Impl>();
    auto model = WordPieceModel::from_json(field("model"));
    if (!model) return forward_error(std::move(model));
    impl->model = std::move(model).value();
    auto normalizer = normalizer_from_json(field("normalizer"));
    if (!normalizer) return forward_error(std::move(normalizer));
    impl->normalizer = std::move(normalizer).value();
    auto pre_tokenizer = pre_tokenizer_from_json(field("pre_tokenizer"));
    if (!pre_tokenizer) return forward_error(std::move(pre_tokenizer));
    impl->pre_tokenizer = std::move(pre_tokenizer).value();
    auto post_processor = post_processor_from_json(field("post_processor"));
    if (!post_processor) return forward_error(std::move(post_processor));
    impl->post_processor = std::move(post_processor).value();
    if (!known_decoder(field("decoder"))) return fail("unsupported decoder");
    auto truncation = truncation_from_json(field("truncation"));
    if (!truncation) return forward_error(std::move(truncation));
    impl->truncation = *truncation;
    auto padding = padding_from_json(field("padding"));
    if (!padding) return forward_error(std::move(padding));
    impl->padding = *padding;
    auto added = added_tokens_from_json(field("added_tokens"));
    if (!added) return forward_error(std::move(added));
    // add takes the model and the normalizer, so both must already be in impl. index_spellings
    // comes last, because its views must point at the vocabularies in their final place.
    impl->added.add(*added, impl->model, impl->normalizer.get());
    impl->index_spellings();
    return Tokenizer(std::move(impl));
  } catch (const std::exception& e) {
    return fail(std::string("malformed tokenizer definition: ") + e.what());
  }
}

void Tokenizer::set_padding(std::optional<PaddingParams> padding) { impl_->padding = std::move(padding); }

Status Tokenizer::set_truncation(std::optional<TruncationParams> truncation) {
  // With max_length 10 and 2 special tokens, 8 remain: stride 7 passes and 8 is refused. Stride 0
  // skips the test, and on failure the old setting stays in force.
  if (truncation && truncation->stride > 0) {
    const size_t n_added = impl_->added_by_processor();
    const size_t effective = truncation->max_length > n_added ? truncation->max_length - n_added : 0;
    if (effective <= truncation->stride) {
      return fail("truncation stride must be smaller than the maximum length less the special tokens");
    }
  }
  impl_->truncation = truncation;
  return {};
}

const std::optional<PaddingParams>& Tokenizer::padding() const { return impl_->padding; }
const std::optional<TruncationParams>& Tokenizer::truncation() const { return impl_->truncation; }

size_t Tokenizer::add_special_tokens(const std::vector<AddedToken>& tokens) {
  const size_t added = impl_->added.add(tokens, impl_->model, impl_->normalizer.get());
  // add may alter the added vocabulary, which the views in spelling point into, so they are built
  // afresh.
  impl_->index_spellings();
  return added;
}

// The returned view points into the tokenizer's own vocabulary and must not be used after that
// changes or the tokenizer is destroyed.
std::optional<std::string_view> Tokenizer::id_to_token(uint32_t id) const {
  auto found = impl_->spelling.find(id);
  if (found == impl_->spelling.end()) return std::nullopt;
  return found->second;
}

std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto id = impl_->added.token_to_id(token)) return id;
  return impl_->model.token_to_id(token);
}

std::vector<std::pair<std::string, uint32_t>> Tokenizer::get_vocab(bool with_added_tokens) const {
  std::vector<std::pair<std::string, uint32_t>> out;
  const auto& added = impl_->added.ids();
  out.reserve(impl_->model.size() + added.size());
  for (const auto& [token, id] : impl_->model.vocabulary()) {
    // A token in both vocabularies is skipped here and listed once, from added, with the id it has
    // there.
    if (!with_added_tokens || added.find(token) == added.end()) out.emplace_back(token, id);
  }
  if (with_added_tokens) {
    for (const auto& [token, id] : added) out.emplace_back(token, id);
  }
  return out;
}

Result<Encoding> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  auto encoding = impl_->encode_unpadded(text, add_special_tokens);
  if (encoding && impl_->padding) pad(std::span<Encoding>(&encoding.value(), 1), *impl_->padding);
  return encoding;
}

Status Tokenizer::stream_ids(std::string_view text, const IdSink& sink) const { return impl_->stream_ids(text, sink); }

// Suits ids gathered earlier, such as those from stream_ids. It always adds the special tokens and
// neither truncates nor pads, so a caller with a length limit must allow for special_token_count.
Encoding Tokenizer::wrap_ids(std::vector<uint32_t> ids) const {
  Encoding encoding;
  encoding.ids = std::move(ids);
  encoding.type_ids.assign(encoding.ids.size(), 0);
  encoding.attention_mask.assign(encoding.ids.size(), 1);
  encoding.special_tokens_mask.assign(encoding.ids.size(), 0);
  if (impl_->post_processor) impl_->post_processor->process(encoding, true);
  // process adds strings for the special tokens only, which would not match ids in number, so
  // tokens is emptied.
  encoding.tokens = {};
  return encoding;
}

size_t Tokenizer::special_token_count() const { return impl_->added_by_processor(); }

Result<std::vector<Encoding>> Tokenizer::encode_batch(const std::vector<std::string>& texts,
                                                      bool add_special_tokens) const {
  return encode_batch(texts, add_special_tokens, BatchParts{});
}

Result<std::vector<Encoding>> Tokenizer::encode_batch(const std::vector<std::string>& texts, bool add_special_tokens,
                                                      BatchParts parts) const {
  // One slot per text, written only by the call for that index, so the workers need no lock and
  // the order of the texts is kept.
  std::vector<std::optional<Result<Encoding>>> results(texts.size());
  size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  size_t workers = 1;
  if (bytes >= MIN_PARALLEL_BYTES) {
    // 100 KiB of text allow 12 workers, or fewer if the process may use fewer processors; at the
    // 16 KiB threshold it is 2.
    workers = std::max<size_t>(1, std::min<size_t>(base::usable_processors(), bytes / MIN_BYTES_PER_WORKER));
  }
  Status encoded = parallel_for(texts.size(), workers, [&](size_t i) {
    // A padded single encoding would be padded again below; encode unpadded here.
    results[i].emplace(impl_->encode_unpadded(texts[i], add_special_tokens, parts.token_strings));
  });
  // This failure is an exception from a task. An error in a single text sits in its slot and is
  // looked at next, in input order, so the first bad text decides the result whichever thread
  // finished first.
  if (!encoded) return forward_error(std::move(encoded));
  std::vector<Encoding> encodings;
  encodings.reserve(texts.size());
  for (auto& r : results) {
    if (!r->ok()) return forward_error(std::move(*r));
    encodings.push_back(std::move(*r).value());
  }
  if (!impl_->padding || !parts.padding) return encodings;
  // The common length is known only now; padding each encoding to it is as much work
  // as encoding short texts, so it is spread over the workers too.
  PaddingParams params = *impl_->padding;
  // Each pad call below sees one encoding, so the longest length is found here and passed on as a
  // fixed one: lengths 5, 9 and 7 give 9 for all, before any rounding to pad_to_multiple_of.
  // params is a copy, so the stored setting keeps its strategy.
  if (params.strategy == PaddingStrategy::BatchLongest) {
    params.strategy = PaddingStrategy::Fixed;
    params.fixed_length = 0;
    for (const auto& e : encodings) params.fixed_length = std::max(params.fixed_length, e.ids.size());
  }
  Status padded = parallel_for(encodings.size(), workers, [&](size_t i) {
    pad(std::span<Encoding>(&encodings[i], 1), params);
    if (!parts.token_strings) encodings[i].tokens = {};
  });
  if (!padded) return forward_error(std::move(padded));
  return encodings;
}

}  // namespace vesk::tok
