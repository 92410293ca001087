/*
 * Splits text into word views by whitespace, punctuation or digits, without copying characters.
 * build reads the JSON definition, picks a class by its type and recurses for a Sequence, whose
 * steps then each split the pieces of the step before. WhitespaceSplit, Punctuation and Digits
 * share split_chars, which takes a character test and a SplitBehavior; BertPreTokenizer and
 * Whitespace scan in their own loops. cut_at_whitespace tells callers whether a long text may be
 * cut in parts first, so it must stay true to what split does.
 */
#include "tokenizer/pre_tokenizers.h"

#include <array>

#include <nlohmann/json.hpp>

#include "tokenizer/json_fields.h"
#include "tokenizer/unicode_props.h"
#include "tokenizer/utf8.h"

namespace vesk::tok {
namespace {

// Splits text at each character for which `matches` holds, keeping the matching
// characters as `behavior` says. Each matching character is a match of its own.
template <typename Match>
void split_chars(std::string_view text, SplitBehavior behavior, Match&& matches, std::vector<std::string_view>& out) {
  struct Span {
    size_t begin, end;
    bool match;
  };
  std::vector<Span> spans;
  size_t last = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t begin = pos;
    const char32_t c = utf8::next(text, pos);
    if (matches(c)) {
      // The text since the last match becomes one span, so two non-matching spans are never
      // neighbours, while matches may be: "a--b" gives a, -, -, b.
      if (last < begin) spans.push_back({last, begin, false});
      spans.push_back({begin, pos, true});
      last = pos;
    }
  }
  if (last < text.size()) spans.push_back({last, text.size(), false});

  std::vector<Span> merged;
  switch (behavior) {
    case SplitBehavior::Removed:
      for (const auto& s : spans) {
        if (!s.match) merged.push_back(s);
      }
      break;
    case SplitBehavior::Isolated:
      merged = spans;
      break;
    case SplitBehavior::MergedWithPrevious: {
      bool previous_match = false;
      for (const auto& s : spans) {
        // Only the first match of a run joins the text before it: "a--b" gives "a-", "-", "b". A
        // match at the very start has nothing to join and stands alone.
        if (s.match && !previous_match && !merged.empty()) {
          merged.back().end = s.end;
        } else {
          merged.push_back(s);
        }
        previous_match = s.match;
      }
      break;
    }
    case SplitBehavior::MergedWithNext: {
      bool previous_match = false;
      // The same rule run from the end, so merged grows backwards and is reversed below: the last
      // match of a run joins the text after it, and "a--b" gives "a", "-", "-b".
      for (size_t i = spans.size(); i-- > 0;) {
        const auto& s = spans[i];
        if (s.match && !previous_match && !merged.empty()) {
          merged.back().begin = s.begin;
        } else {
          merged.push_back(s);
        }
        previous_match = s.match;
      }
      std::reverse(merged.begin(), merged.end());
      break;
    }
    case SplitBehavior::Contiguous: {
      bool previous_match = false;
      for (const auto& s : spans) {
        // Neighbouring matches fuse into one piece: with digits matching, "a12b" gives "a", "12",
        // "b". previous_match starts false, so the empty test keeps a leading non-matching span
        // from reaching back() on an empty list.
        if (s.match == previous_match && !merged.empty()) {
          merged.back().end = s.end;
        } else {
          merged.push_back(s);
        }
        previous_match = s.match;
      }
      break;
    }
  }
  for (const auto& s : merged) {
    if (s.end > s.begin) out.push_back(text.substr(s.begin, s.end - s.begin));
  }
}

// Character classes of ASCII bytes for the BERT split: 1 whitespace, 2 punctuation.
constexpr std::array<uint8_t, 128> ascii_bert_classes() {
  std::array<uint8_t, 128> t{};
  for (int c : {9, 10, 11, 12, 13, 32}) t[static_cast<size_t>(c)] = 1;
  for (int c = 0x21; c < 0x7F; ++c) {
    // The four ranges cover all printable ASCII except space, letters and digits, so signs such as
    // $ and + count as punctuation here too. Control characters not listed above stay 0 and remain
    // inside words.
    if ((c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || c >= 0x7B) t[static_cast<size_t>(c)] = 2;
  }
  return t;
}
constexpr auto ASCII_BERT = ascii_bert_classes();

// Whitespace removed, then every punctuation character isolated.
class BertPreTokenizer final : public PreTokenizer {
 public:
  Cut cut_at_whitespace() const override { return Cut::Splits; }
  void split(std::string_view text, std::vector<std::string_view>& out) const override {
    size_t word_start = 0;
    size_t pos = 0;
    // Emits the pending word up to end, or nothing when two separators meet.
    const auto flush = [&](size_t end) {
      if (end > word_start) out.push_back(text.substr(word_start, end - word_start));
    };
    while (pos < text.size()) {
      const size_t begin = pos;
      const auto b = static_cast<unsigned char>(text[pos]);
      int cls;
      // An ASCII byte is a whole character in UTF-8, so the table answers it without decoding.
      if (b < 0x80) {
        ++pos;
        cls = ASCII_BERT[b];
      } else {
        const char32_t c = utf8::next(text, pos);
        cls = unicode::is_whitespace(c) ? 1 : unicode::is_punctuation(c) ? 2 : 0;
      }
      if (cls == 0) continue;
      flush(begin);
      if (cls == 2) out.push_back(text.substr(begin, pos - begin));
      // The next word starts after the separator. "Hi, you" gives "Hi", ",", "you": the comma ends
      // Hi and is kept, the space ends an empty word and is dropped.
      word_start = pos;
    }
    flush(text.size());
  }
};

class WhitespaceSplit final : public PreTokenizer {
 public:
  Cut cut_at_whitespace() const override { return Cut::Splits; }
  void split(std::string_view text, std::vector<std::string_view>& out) const override {
    split_chars(text, SplitBehavior::Removed, unicode::is_whitespace, out);
  }
};

// Runs of word characters and runs of other non-space characters (\w+|[^\w\s]+).
class Whitespace final : public PreTokenizer {
 public:
  Cut cut_at_whitespace() const override { return Cut::Splits; }
  void split(std::string_view text, std::vector<std::string_view>& out) const override {
    size_t pos = 0;
    int run = 0;  // 0 none, 1 word, 2 other
    size_t run_start = 0;
    while (pos < text.size()) {
      const size_t begin = pos;
      const char32_t c = utf8::next(text, pos);
      const int cls = unicode::is_whitespace(c) ? 0 : unicode::is_word(c) ? 1 : 2;
      // A piece ends where the class changes, and whitespace never starts one: "don't go" gives
      // "don", "'", "t", "go".
      if (cls != run) {
        if (run != 0) out.push_back(text.substr(run_start, begin - run_start));
        run = cls;
        run_start = begin;
      }
    }
    if (run != 0) out.push_back(text.substr(run_start));
  }
};

class Punctuation final : public PreTokenizer {
 public:
  explicit Punctuation(SplitBehavior behavior) : behavior_(behavior) {}
  // Local, not Splits: whitespace is no match here, so a piece can run across it, as in "a b,c",
  // whose first piece is "a b" when punctuation is isolated.
  Cut cut_at_whitespace() const override { return Cut::Local; }
  void split(std::string_view text, std::vector<std::string_view>& out) const override {
    split_chars(text, behavior_, unicode::is_punctuation, out);
  }

 private:
  SplitBehavior behavior_;
};

class Digits final : public PreTokenizer {
 public:
  explicit Digits(bool individual) : individual_(individual) {}
  Cut cut_at_whitespace() const override { return Cut::Local; }
  void split(std::string_view text, std::vector<std::string_view>& out) const override {
    // With individual digits "a12" gives "a", "1", "2", otherwise "a", "12".
    split_chars(text, individual_ ? SplitBehavior::Isolated : SplitBehavior::Contiguous, unicode::is_numeric, out);
  }

 private:
  bool individual_;
};

class SequencePreTokenizer final : public PreTokenizer {
 public:
  explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> parts) : parts_(std::move(parts)) {}
  // Local steps keep a cut's effect local; one step that splits at whitespace makes
  // every later piece end there.
  Cut cut_at_whitespace() const override {
    Cut cut = Cut::Local;
    for (const auto& part : parts_) {
      const Cut own = part->cut_at_whitespace();
      // One step of unknown effect makes the whole sequence unknown, whatever the others say.
      if (own == Cut::Unknown) return Cut::Unknown;
      if (own == Cut::Splits) cut = Cut::Splits;
    }
    return cut;
  }
  void split(std::string_view text, std::vector<std::string_view>& out) const override {
    // Each step reads current and writes next, then the two swap. The pieces remain views of the
    // caller's text, because a step returns views of what it was given. With no steps the text
    // comes back whole.
    std::vector<std::string_view> current{text};
    std::vector<std::string_view> next;
    for (const auto& part : parts_) {
      next.clear();
      for (auto piece : current) part->split(piece, next);
      current.swap(next);
    }
    for (auto piece : current) {
      if (!piece.empty()) out.push_back(piece);
    }
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> parts_;
};

Result<SplitBehavior> behavior_from_json(const nlohmann::json& value) {
  auto it = value.find("behavior");
  // A missing behavior means Isolated; a present one of the wrong type is an error.
  if (it == value.end()) return SplitBehavior::Isolated;
  if (!it->is_string()) return fail("behavior must be a string");
  const auto& b = it->get_ref<const std::string&>();
  if (b == "Removed") return SplitBehavior::Removed;
  if (b == "Isolated") return SplitBehavior::Isolated;
  if (b == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
  if (b == "MergedWithNext") return SplitBehavior::MergedWithNext;
  if (b == "Contiguous") return SplitBehavior::Contiguous;
  return fail("unknown split behavior: " + b);
}

Result<std::unique_ptr<PreTokenizer>> build(const nlohmann::json& value, int depth) {
  if (value.is_null()) return std::unique_ptr<PreTokenizer>();
  // depth grows by one per nested Sequence, which bounds the recursion on deeply nested input.
  if (!value.is_object() || depth > json::MAX_DEPTH) return fail("pre_tokenizer must be an object");
  auto type = json::required_string(value, "type");
  if (!type) return forward_error(std::move(type));
  const std::string& t = *type;
  if (t == "BertPreTokenizer") return std::unique_ptr<PreTokenizer>(std::make_unique<BertPreTokenizer>());
  if (t == "Whitespace") return std::unique_ptr<PreTokenizer>(std::make_unique<Whitespace>());
  if (t == "WhitespaceSplit") return std::unique_ptr<PreTokenizer>(std::make_unique<WhitespaceSplit>());
  if (t == "Punctuation") {
    auto behavior = behavior_from_json(value);
    if (!behavior) return forward_error(std::move(behavior));
    return std::unique_ptr<PreTokenizer>(std::make_unique<Punctuation>(*behavior));
  }
  if (t == "Digits") {
    auto individual = json::optional_bool(value, "individual_digits", false);
    if (!individual) return forward_error(std::move(individual));
    return std::unique_ptr<PreTokenizer>(std::make_unique<Digits>(*individual));
  }
  if (t == "Sequence") {
    auto list = value.find("pretokenizers");
    if (list == value.end() || !list->is_array()) return fail("Sequence: pretokenizers must be an array");
    std::vector<std::unique_ptr<PreTokenizer>> parts;
    for (const auto& item : *list) {
      // build gives a null pointer for null, which split would dereference, so null is allowed
      // only at the top level.
      if (item.is_null()) return fail("Sequence: null pre-tokenizer");
      auto part = build(item, depth + 1);
      if (!part) return part;
      parts.push_back(std::move(part).value());
    }
    return std::unique_ptr<PreTokenizer>(std::make_unique<SequencePreTokenizer>(std::move(parts)));
  }
  return fail("unsupported pre_tokenizer: " + t);
}

}  // namespace

Result<std::unique_ptr<PreTokenizer>> pre_tokenizer_from_json(const nlohmann::json& value) { return build(value, 0); }

}  // namespace vesk::tok
