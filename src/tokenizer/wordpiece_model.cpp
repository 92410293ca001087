/*
 * Loads a WordPiece vocabulary from JSON and splits words into its pieces by greedy longest match.
 * Loading fills the vocabulary map first, then builds two lookup tables over its strings, one for
 * the start of a word and one for the rest. Tokenizing moves through the word with these tables
 * and falls back to a single unknown token if some position has no match.
 */
#include "tokenizer/wordpiece_model.h"

#include <nlohmann/json.hpp>

#include "tokenizer/json_fields.h"
#include "tokenizer/utf8.h"

namespace vesk::tok {

Result<WordPieceModel> WordPieceModel::from_json(const nlohmann::json& value) {
  if (!value.is_object()) return fail("model must be an object");
  if (auto type = value.find("type"); type != value.end() && (!type->is_string() || *type != "WordPiece")) {
    return fail("unsupported model type");
  }
  if (value.find("type") == value.end()) return fail("model type missing");
  WordPieceModel model;
  auto unk = json::optional_count(value, "max_input_chars_per_word", 100, UINT64_MAX);
  if (!unk) return forward_error(std::move(unk));
  model.max_input_chars_ = static_cast<size_t>(*unk);
  auto unk_token = json::required_string(value, "unk_token");
  if (!unk_token) return forward_error(std::move(unk_token));
  model.unk_token_ = *unk_token;
  model.prefix_ = "##";
  if (auto it = value.find("continuing_subword_prefix"); it != value.end()) {
    if (!it->is_string()) return fail("continuing_subword_prefix must be a string");
    model.prefix_ = it->get<std::string>();
  }
  auto vocab = value.find("vocab");
  if (vocab == value.end() || !vocab->is_object()) return fail("vocab must be an object");
  model.vocab_.reserve(vocab->size());
  for (const auto& [token, id] : vocab->items()) {
    const auto count = json::as_count(id);
    if (!count || *count > UINT32_MAX) return fail("vocab ids must be 32-bit integers");
    model.vocab_.emplace(token, static_cast<uint32_t>(*count));
    // Counted in bytes with the prefix included, so it bounds the keys of both tables.
    model.longest_entry_ = std::max(model.longest_entry_, token.size());
  }
  // Built only once the vocabulary is complete. The entries point at the map's own key strings,
  // which must outlive the tables.
  std::vector<PieceTable::Entry> starts;
  std::vector<PieceTable::Entry> continuations;
  starts.reserve(model.vocab_.size());
  for (const auto& [token, id] : model.vocab_) {
    const std::string_view key(token);
    starts.push_back({key, &token, id});
    // With prefix "##", the entry "##ing" is found as "ing" inside a word, and as the literal
    // "##ing" at its start.
    if (key.starts_with(model.prefix_)) continuations.push_back({key.substr(model.prefix_.size()), &token, id});
  }
  model.starts_.build(std::move(starts));
  model.continuations_.build(std::move(continuations));
  return model;
}

std::optional<uint32_t> WordPieceModel::token_to_id(std::string_view token) const {
  auto it = vocab_.find(token);
  if (it == vocab_.end()) return std::nullopt;
  return it->second;
}

Status WordPieceModel::tokenize(std::string_view word, std::vector<Token>& out) const {
  const auto unknown = [&]() -> Status {
    // Looked up only on demand, so a vocabulary without this token still loads and fails at the
    // first word that needs it.
    auto it = vocab_.find(unk_token_);
    if (it == vocab_.end()) return fail("WordPiece error: Missing [UNK] token from the vocabulary");
    out.push_back(Token{it->second, unk_token_});
    return {};
  };
  // Bytes are never fewer than characters, so the cheap size test spares most words the count.
  // With a limit of 100, 60 three-byte characters take 180 bytes but still pass.
  if (word.size() > max_input_chars_ && utf8::length(word) > max_input_chars_) return unknown();

  // out may already hold the pieces of earlier words, which must survive a rollback.
  const size_t first = out.size();
  size_t start = 0;
  while (start < word.size()) {
    const PieceTable& table = start > 0 ? continuations_ : starts_;
    // No key is longer than longest_entry_, so longer candidates are skipped; the
    // cut is moved back to a character boundary.
    size_t end = word.size() - start > longest_entry_ ? start + longest_entry_ : word.size();
    while (end > start && end < word.size() && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) --end;
    bool found = false;
    // Tries the longest candidate first and shortens it by one character per miss. With "play" and
    // "##ing" as the vocabulary, longest_entry_ is 5, so "playing" tries "playi", then finds
    // "play", then "ing".
    while (end > start) {
      if (const auto* entry = table.find(word.substr(start, end - start))) {
        // The token carries the full vocabulary spelling, prefix included, not the slice of the
        // word.
        out.push_back(Token{entry->id, *entry->token});
        found = true;
        break;
      }
      --end;
      while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) --end;
    }
    if (!found) {
      // One uncovered position discards the pieces found so far, so the whole word becomes one
      // unknown token.
      out.resize(first);
      return unknown();
    }
    // A match is never empty, so start advances on every round and the loop ends.
    start = end;
  }
  return {};
}

}  // namespace vesk::tok
