// Tokenizer: reads Hugging Face "tokenizer.json" definitions and encodes text.
//
// A pipeline of normalizer, pre-tokenizer, model (WordPiece), post-processor, plus
// added tokens, padding and truncation, shaped like the reference implementation so
// that results are identical token for token. Self-contained: knows nothing of vesk.
//
// Thread-safety: after configuration (set_padding, set_truncation, add_special_tokens)
// a Tokenizer is read-only; const methods may be called from several threads at once.
// Configuration methods must not run concurrently with anything else on the object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/result.h"

namespace vesk::tok {

// An added token, with the attributes of the tokenizer.json format.
struct AddedToken {
  std::string content;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = true;
  bool special = false;
};

enum class PaddingStrategy { BatchLongest, Fixed };
enum class Direction { Left, Right };
enum class TruncationStrategy { LongestFirst, OnlyFirst, OnlySecond };

struct PaddingParams {
  PaddingStrategy strategy = PaddingStrategy::BatchLongest;
  size_t fixed_length = 0;  // used only with PaddingStrategy::Fixed
  Direction direction = Direction::Right;
  std::optional<size_t> pad_to_multiple_of;
  uint32_t pad_id = 0;
  uint32_t pad_type_id = 0;
  std::string pad_token = "[PAD]";
};

struct TruncationParams {
  size_t max_length = 512;  // counts the special tokens the post-processor adds
  size_t stride = 0;
  TruncationStrategy strategy = TruncationStrategy::LongestFirst;
  Direction direction = Direction::Right;
};

// One encoded text. All vectors have the same length.
struct Encoding {
  std::vector<uint32_t> ids;
  std::vector<uint32_t> type_ids;
  std::vector<std::string> tokens;       // token strings as the encoding gives them
  std::vector<uint32_t> attention_mask;  // 1 for real tokens (special included), 0 for padding
  std::vector<uint32_t> special_tokens_mask;
};

class Tokenizer {
 public:
  // Builds a tokenizer from the bytes of a tokenizer.json document. Fails when the
  // bytes are not one JSON object (whitespace around it allowed) describing a
  // tokenizer whose components are all supported; never guesses at unknown ones.
  static Result<Tokenizer> from_json(std::string_view json);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Replaces the padding settings; nullopt turns padding off.
  void set_padding(std::optional<PaddingParams> padding);
  // Replaces the truncation settings; nullopt turns truncation off. Fails when a
  // stride is set and is not smaller than max_length less the special tokens the
  // post-processor adds. A max_length below that count keeps only the special tokens.
  Status set_truncation(std::optional<TruncationParams> truncation);
  const std::optional<PaddingParams>& padding() const;
  const std::optional<TruncationParams>& truncation() const;

  // Adds special tokens: a token already in the vocabulary keeps its id, a new one
  // gets the next free id. Returns how many tokens were new to the added vocabulary.
  size_t add_special_tokens(const std::vector<AddedToken>& tokens);

  // Id of a token string, added tokens included.
  std::optional<uint32_t> token_to_id(std::string_view token) const;
  // The string of a token id as the vocabulary spells it, an added token's over a
  // model entry's; nullopt for an id neither has. The view lives as long as the
  // tokenizer and its vocabulary stay unchanged.
  std::optional<std::string_view> id_to_token(uint32_t id) const;
  // The vocabulary as (string, id) pairs; with with_added_tokens, an added token's
  // pair replaces a model pair with the same string. Order is unspecified.
  std::vector<std::pair<std::string, uint32_t>> get_vocab(bool with_added_tokens) const;

  // Encodes one text. Fails on invalid UTF-8. Truncation applies; padding applies as
  // for a batch of one.
  Result<Encoding> encode(std::string_view text, bool add_special_tokens) const;
  // What encode_batch gives besides the ids and masks.
  struct BatchParts {
    bool padding = true;        // false: each encoding as long as its own text's (for callers that pad runs)
    bool token_strings = true;  // false: `tokens` left empty (for callers that spell ids with id_to_token)
  };
  // Encodes a batch, possibly on several worker threads; results in input order,
  // padded together as the padding settings say unless `parts` leaves that out.
  // Fails if any text fails, and with "Out of memory" when a worker thread runs out
  // of memory.
  Result<std::vector<Encoding>> encode_batch(const std::vector<std::string>& texts, bool add_special_tokens) const;
  Result<std::vector<Encoding>> encode_batch(const std::vector<std::string>& texts, bool add_special_tokens,
                                             BatchParts parts) const;

  // Receives the next ids of a streamed text; a failure stops the reading.
  using IdSink = std::function<Status(std::span<const uint32_t> ids)>;
  // The ids of the whole of `text`, truncation ignored and no special tokens added, handed
  // to `sink` in order and in pieces: a long text is read in pieces cut before whitespace
  // when that gives the tokens of the whole text (else in one piece), so only one piece's
  // tokens are held at a time. No piece is empty. Fails on invalid UTF-8, as encode does,
  // or with sink's error.
  Status stream_ids(std::string_view text, const IdSink& sink) const;
  // `ids` (a text's own, as stream_ids gives them) with the special tokens encode adds
  // around one text, before truncation and padding: encode of a text whose ids fit its
  // truncation equals wrap_ids of stream_ids' ids except for `tokens`, left empty.
  Encoding wrap_ids(std::vector<uint32_t> ids) const;
  // The number of special tokens wrap_ids (and encode with add_special_tokens) adds.
  size_t special_token_count() const;

  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::tok
