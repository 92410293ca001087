// AddedVocabulary: tokens added on top of the model's vocabulary, and finding them
// in text. Tokens marked `normalized` are matched in normalized text, the others in
// the raw text; at each place the leftmost, then longest, token wins.
//
// Thread-safety: add() must not run concurrently with anything; the const methods
// may run on several threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/tokenizer.h"
#include "tokenizer/wordpiece_model.h"

namespace vesk::tok {

class Normalizer;

// A piece of text after matching: either an added token (id set, `text` its matched
// text) or plain text to be processed further.
struct TextPiece {
  std::string_view text;
  std::optional<uint32_t> id;
};

class AddedVocabulary {
 public:
  // Adds tokens; a content already known (to the added tokens or the model) keeps its
  // id, a new one gets the next id after the vocabulary and earlier additions. An
  // identical token added again, or an empty one, is ignored. Returns how many were
  // not ignored.
  size_t add(const std::vector<AddedToken>& tokens, const WordPieceModel& model, const Normalizer* normalizer);

  std::optional<uint32_t> token_to_id(std::string_view content) const;
  // content -> id of every added token.
  const std::map<std::string, uint32_t, std::less<>>& ids() const { return ids_; }

  // Splits `text` at the matches of the non-normalized (normalized == false) or the
  // normalized tokens, appending the pieces in order; empty pieces are dropped.
  void split(std::string_view text, bool normalized, std::vector<TextPiece>& out) const;

  // True when no token can match across, or strip, the whitespace before which a long
  // text may be cut: no pattern holds an ASCII space, tab, CR or LF, and no token
  // strips whitespace around it (the stripped whitespace is part of its text).
  bool cuts_at_whitespace() const { return cuts_at_whitespace_; }

 private:
  struct Pattern {
    std::string text;
    uint32_t id;
  };
  struct Matcher {
    std::vector<Pattern> patterns[256];  // by first byte, longest first
    bool empty = true;
  };
  void refresh(const Normalizer* normalizer);
  void split_with(const Matcher& matcher, std::string_view text, std::vector<TextPiece>& out) const;

  std::map<std::string, uint32_t, std::less<>> ids_;  // content -> id
  std::map<uint32_t, AddedToken> tokens_;             // id -> current token
  Matcher raw_;
  Matcher normalized_;
  bool cuts_at_whitespace_ = true;
};

}  // namespace vesk::tok
