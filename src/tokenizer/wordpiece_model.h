// WordPiece: splits one word into the longest vocabulary pieces, left to right.
//
// Thread-safety: immutable after construction; tokenize may run on several threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tokenizer/piece_table.h"
#include "vesk/result.h"

namespace vesk::tok {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using Vocabulary = std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>>;

struct Token {
  uint32_t id;
  std::string value;
};

class WordPieceModel {
 public:
  // Movable, not copyable: the piece tables view the vocabulary's strings, which
  // keep their addresses when the map moves but not when it is copied.
  WordPieceModel() = default;
  WordPieceModel(WordPieceModel&&) noexcept = default;
  WordPieceModel& operator=(WordPieceModel&&) noexcept = default;
  WordPieceModel(const WordPieceModel&) = delete;
  WordPieceModel& operator=(const WordPieceModel&) = delete;

  // Reads a tokenizer.json "model" object of type WordPiece. Fails on other types
  // or malformed fields.
  static Result<WordPieceModel> from_json(const nlohmann::json& value);

  // Appends the pieces of `word` (non-empty, valid UTF-8). A word longer than
  // max_input_chars_per_word characters, or one that cannot be covered by
  // vocabulary pieces, becomes the unknown token. Fails when that token is needed
  // but missing from the vocabulary.
  Status tokenize(std::string_view word, std::vector<Token>& out) const;

  std::optional<uint32_t> token_to_id(std::string_view token) const;
  const Vocabulary& vocabulary() const { return vocab_; }
  size_t size() const { return vocab_.size(); }

 private:
  Vocabulary vocab_;
  std::string unk_token_;
  std::string prefix_;
  size_t max_input_chars_ = 100;
  size_t longest_entry_ = 0;  // bytes of the longest vocabulary string
  // Lookups for a word's first piece (whole vocabulary strings) and for the pieces
  // after it (strings that start with the prefix, looked up without it).
  PieceTable starts_;
  PieceTable continuations_;
};

}  // namespace vesk::tok
