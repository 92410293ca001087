/*
 * Gives ids to tokens added beside the model's vocabulary and cuts text at the places where they
 * occur. add() fills two maps, content to id and id to token, then rebuilds both matchers and the
 * whitespace flag from them, so a batch can be matched once add() has ended. split() picks one
 * matcher and walks the text from left to right, giving out the matched tokens and the plain text
 * between them as views into the caller's text, which must outlive the pieces.
 */
#include "tokenizer/added_vocabulary.h"

#include <algorithm>

#include "tokenizer/normalizers.h"
#include "tokenizer/unicode_props.h"
#include "tokenizer/utf8.h"

namespace vesk::tok {
namespace {

// Compares the flags as well as the content, so a known content with one changed flag is not
// ignored but replaces the stored token.
bool same_token(const AddedToken& a, const AddedToken& b) {
  return a.content == b.content && a.single_word == b.single_word && a.lstrip == b.lstrip && a.rstrip == b.rstrip &&
         a.normalized == b.normalized && a.special == b.special;
}

// Steps back over UTF-8 continuation bytes (10xxxxxx) and decodes from the byte it stops at: for
// C3 A9 it passes A9 and reads from C3. The text must not be empty, or pos would wrap below zero.
char32_t last_char(std::string_view text) {
  size_t pos = text.size();
  do {
    --pos;
  } while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80);
  return utf8::next(text, pos);
}

}  // namespace

size_t AddedVocabulary::add(const std::vector<AddedToken>& tokens, const WordPieceModel& model,
                            const Normalizer* normalizer) {
  size_t ignored = 0;
  for (const auto& token : tokens) {
    // An identical token can only sit under the id its content already has.
    const auto same = ids_.find(token.content);
    const bool known = same != ids_.end() && same_token(tokens_.at(same->second), token);
    if (token.content.empty() || known) {
      ++ignored;
      continue;
    }
    uint32_t id;
    if (auto existing = token_to_id(token.content)) {
      id = *existing;
    } else if (auto in_model = model.token_to_id(token.content)) {
      id = *in_model;
    } else {
      const auto vocab_size = static_cast<uint32_t>(model.size());
      uint32_t max = 0;
      bool any = false;
      for (const auto& entry : ids_) {
        max = any ? std::max(max, entry.second) : entry.second;
        any = true;
      }
      // With a model of 100 entries a new token gets 100 while there are no added ids or all lie
      // below 100, as when the model already held those tokens; once 100 is taken, the next gets
      // 101.
      id = !any ? vocab_size : (max >= vocab_size || vocab_size == 0) ? max + 1 : vocab_size;
    }
    ids_[token.content] = id;
    tokens_[id] = token;
  }
  refresh(normalizer);
  return tokens.size() - ignored;
}

std::optional<uint32_t> AddedVocabulary::token_to_id(std::string_view content) const {
  auto it = ids_.find(content);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

void AddedVocabulary::refresh(const Normalizer* normalizer) {
  raw_ = Matcher{};
  normalized_ = Matcher{};
  cuts_at_whitespace_ = true;
  const auto holds_cut = [](std::string_view text) { return text.find_first_of(" \t\r\n") != std::string_view::npos; };
  for (const auto& [id, token] : tokens_) {
    Matcher& matcher = token.normalized ? normalized_ : raw_;
    std::string text = token.content;
    if (token.normalized && normalizer != nullptr) normalizer->normalize(text);
    if (token.lstrip || token.rstrip || holds_cut(token.content) || holds_cut(text)) cuts_at_whitespace_ = false;
    // An empty pattern would match everywhere; it is left out.
    if (text.empty()) continue;
    matcher.empty = false;
    const auto first_byte = static_cast<unsigned char>(text[0]);
    matcher.patterns[first_byte].push_back(Pattern{std::move(text), id});
  }
  for (Matcher* m : {&raw_, &normalized_}) {
    for (auto& bucket : m->patterns) {
      // The first hit in a bucket is then the longest. Equal lengths keep the ascending id order
      // of tokens_, so of two tokens normalized to the same text the lower id wins.
      std::stable_sort(bucket.begin(), bucket.end(),
                       [](const Pattern& a, const Pattern& b) { return a.text.size() > b.text.size(); });
    }
  }
}

void AddedVocabulary::split(std::string_view text, bool normalized, std::vector<TextPiece>& out) const {
  split_with(normalized ? normalized_ : raw_, text, out);
}

void AddedVocabulary::split_with(const Matcher& matcher, std::string_view text, std::vector<TextPiece>& out) const {
  const auto push = [&](size_t begin, size_t end, std::optional<uint32_t> id) {
    if (end > begin) out.push_back(TextPiece{text.substr(begin, end - begin), id});
  };
  if (matcher.empty) {
    push(0, text.size(), std::nullopt);
    return;
  }
  size_t start_offset = 0;  // end of the last emitted piece
  size_t search = 0;        // where the next match may start
  while (search < text.size()) {
    // Leftmost match, longest pattern at that place.
    size_t at = search;
    const Pattern* hit = nullptr;
    for (; at < text.size(); ++at) {
      for (const auto& p : matcher.patterns[static_cast<unsigned char>(text[at])]) {
        if (text.compare(at, p.text.size(), p.text) == 0) {
          hit = &p;
          break;
        }
      }
      if (hit != nullptr) break;
    }
    if (hit == nullptr) break;
    size_t start = at;
    size_t stop = at + hit->text.size();
    // Set before the single_word test: a rejected match is stepped over whole, and as start_offset
    // stays put, its text is left to a later piece.
    search = stop;
    const AddedToken& token = tokens_.at(hit->id);
    if (token.single_word) {
      const bool space_before = start == 0 || !unicode::is_word(last_char(text.substr(0, start)));
      size_t next = stop;
      const bool space_after = stop == text.size() || !unicode::is_word(utf8::next(text, next));
      if (!space_before || !space_after) continue;
    }
    if (token.lstrip) {
      size_t s = start;
      while (s > 0) {
        size_t prev = s - 1;
        while (prev > 0 && (static_cast<unsigned char>(text[prev]) & 0xC0) == 0x80) --prev;
        size_t probe = prev;
        if (!unicode::is_whitespace(utf8::next(text, probe))) break;
        s = prev;
      }
      // Whitespace that the token before has already taken stays with it: in "<a> <b>", where <a>
      // strips right and <b> strips left, the space goes to <a>.
      start = std::max(s, start_offset);
    }
    if (token.rstrip) {
      while (stop < text.size()) {
        size_t probe = stop;
        if (!unicode::is_whitespace(utf8::next(text, probe))) break;
        stop = probe;
      }
    }
    start = std::max(start, start_offset);
    push(start_offset, start, std::nullopt);
    push(start, stop, hit->id);
    start_offset = stop;
    search = std::max(search, stop);
  }
  push(start_offset, text.size(), std::nullopt);
}

}  // namespace vesk::tok
