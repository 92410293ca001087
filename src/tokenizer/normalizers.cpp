/*
 * Builds a chain of text rewriters from JSON and runs them. build() turns each object into one
 * normalizer by its "type" and calls itself for the members of a Sequence, which then hands the
 * same string to its parts in turn. Those that work on characters decode the UTF-8 into code
 * points, change that list and encode it again, and several skip this for pure ASCII text. The
 * settings are fixed at construction, so normalize() changes nothing but the text it is given.
 */
#include "tokenizer/normalizers.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "tokenizer/json_fields.h"
#include "tokenizer/unicode_props.h"
#include "tokenizer/utf8.h"

namespace vesk::tok {
namespace {

bool is_ascii(std::string_view text) {
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  }
  return true;
}

// Cleans, spaces out Chinese characters, strips accents and lowercases, in this order, each step
// under its own flag. ASCII text takes a shorter path that must give the same result, so a change
// to one path has to be made in the other as well.
class BertNormalizer final : public Normalizer {
 public:
  BertNormalizer(bool clean_text, bool handle_chinese_chars, bool strip_accents, bool lowercase)
      : clean_text_(clean_text), chinese_(handle_chinese_chars), strip_(strip_accents), lowercase_(lowercase) {}

  // Character by character but for NFD, which reorders only runs of combining marks
  // (a space starts none); whitespace becomes a space or stays.
  bool cuts_at_whitespace() const override { return true; }

  void normalize(std::string& text) const override {
    if (is_ascii(text)) {
      normalize_ascii(text);
      return;
    }
    std::vector<char32_t> chars;
    chars.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
      const char32_t c = utf8::next(text, pos);
      if (clean_text_) {
        // Dropped characters leave no gap: with clean_text the text around a NUL is joined, while
        // whitespace below turns into one space for each character.
        if (c == 0 || c == 0xFFFD || unicode::is_control(c)) continue;
        if (unicode::is_whitespace(c)) {
          chars.push_back(U' ');
          continue;
        }
      }
      if (chinese_ && unicode::is_chinese(c)) {
        // The spaces set the character apart from its neighbours. Two in a row get two spaces
        // between them, since each brings its own pair.
        chars.push_back(U' ');
        chars.push_back(c);
        chars.push_back(U' ');
        continue;
      }
      chars.push_back(c);
    }
    if (strip_) {
      // Decomposition has to come first: U+00E9 is a single code point and holds no separate
      // accent to erase until NFD has made it U+0065 U+0301.
      unicode::normalize(chars, unicode::Form::NFD);
      std::erase_if(chars, unicode::is_bert_accent);
    }
    if (lowercase_) {
      std::vector<char32_t> lowered;
      lowered.reserve(chars.size());
      for (char32_t c : chars) unicode::append_lowercase(lowered, c);
      chars.swap(lowered);
    }
    text = unicode::encode(chars);
  }

 private:
  // Same result as the general path for ASCII text: no CJK, nothing to decompose.
  void normalize_ascii(std::string& text) const {
    // Compacts in place: out never passes the character being read, so no unread byte is
    // overwritten, and the resize waits until the loop is done. With cleaning and lowercasing on,
    // the four bytes 'A', tab, 'B', 0x01 become "a b" and the length 3.
    size_t out = 0;
    for (char ch : text) {
      auto c = static_cast<unsigned char>(ch);
      if (clean_text_) {
        // Tab, LF and CR also lie below 0x20, so they must be caught before the next test would
        // drop them.
        if (c == '\t' || c == '\n' || c == '\r') {
          c = ' ';
        } else if (c < 0x20 || c == 0x7F) {
          continue;
        }
      }
      if (lowercase_ && c >= 'A' && c <= 'Z') c += 32;
      text[out++] = static_cast<char>(c);
    }
    text.resize(out);
  }

  bool clean_text_, chinese_, strip_, lowercase_;
};

// Applies a function to the code points of the text when it is not ASCII.
template <typename F>
void map_chars(std::string& text, F&& f) {
  // Makes no ASCII test itself; the callers do that first. f changes the list in place and may
  // alter its length.
  std::vector<char32_t> chars;
  unicode::decode(text, chars);
  f(chars);
  text = unicode::encode(chars);
}

class Lowercase final : public Normalizer {
 public:
  bool cuts_at_whitespace() const override { return true; }
  void normalize(std::string& text) const override {
    if (is_ascii(text)) {
      for (char& ch : text) {
        // Upper and lower case lie 32 apart in ASCII: 'A' is 65, 'a' is 97.
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
      }
      return;
    }
    map_chars(text, [](std::vector<char32_t>& chars) {
      std::vector<char32_t> lowered;
      lowered.reserve(chars.size());
      for (char32_t c : chars) unicode::append_lowercase(lowered, c);
      chars.swap(lowered);
    });
  }
};

class UnicodeForm final : public Normalizer {
 public:
  explicit UnicodeForm(unicode::Form form) : form_(form) {}
  // Composition and reordering never reach across a space, which composes with nothing.
  bool cuts_at_whitespace() const override { return true; }
  void normalize(std::string& text) const override {
    // ASCII text is already in all four normalization forms.
    if (is_ascii(text)) return;
    map_chars(text, [this](std::vector<char32_t>& chars) { unicode::normalize(chars, form_); });
  }

 private:
  unicode::Form form_;
};

// Erases only marks that stand as code points of their own. It does not decompose, so a
// precomposed U+00E9 keeps its accent unless an NFD or NFKD step ran earlier in the sequence.
class StripAccents final : public Normalizer {
 public:
  bool cuts_at_whitespace() const override { return true; }
  void normalize(std::string& text) const override {
    if (is_ascii(text)) return;
    map_chars(text, [](std::vector<char32_t>& chars) { std::erase_if(chars, unicode::is_nonspacing_mark); });
  }
};

// Keeps the default cuts_at_whitespace() of false: if "a b" were cut before its space, stripping
// on the left would take that space from the second piece, though the whole text keeps it.
class Strip final : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  void normalize(std::string& text) const override {
    std::vector<char32_t> chars;
    unicode::decode(text, chars);
    size_t begin = 0, end = chars.size();
    if (left_) {
      while (begin < end && unicode::is_whitespace(chars[begin])) ++begin;
    }
    if (right_) {
      while (end > begin && unicode::is_whitespace(chars[end - 1])) --end;
    }
    if (begin == 0 && end == chars.size()) return;
    text = unicode::encode(std::vector<char32_t>(chars.begin() + static_cast<ptrdiff_t>(begin),
                                                 chars.begin() + static_cast<ptrdiff_t>(end)));
  }

 private:
  bool left_, right_;
};

// Replaces a literal string from left to right without overlap and does not search the inserted
// content again: "aa" to "b" makes "aaa" into "ba". A match may span a cut, so
// cuts_at_whitespace() stays false.
class Replace final : public Normalizer {
 public:
  Replace(std::string pattern, std::string content) : pattern_(std::move(pattern)), content_(std::move(content)) {}
  void normalize(std::string& text) const override {
    // An empty pattern would be found at pos again and again without moving on, and the loop would
    // not end.
    if (pattern_.empty() || text.find(pattern_) == std::string::npos) return;
    std::string out;
    size_t pos = 0;
    for (size_t hit; (hit = text.find(pattern_, pos)) != std::string::npos; pos = hit + pattern_.size()) {
      out.append(text, pos, hit - pos);
      out += content_;
    }
    out.append(text, pos, std::string::npos);
    text.swap(out);
  }

 private:
  std::string pattern_, content_;
};

// Not cuttable at whitespace, since the second piece would get a prefix of its own.
class Prepend final : public Normalizer {
 public:
  explicit Prepend(std::string prefix) : prefix_(std::move(prefix)) {}
  void normalize(std::string& text) const override {
    if (!text.empty()) text.insert(0, prefix_);
  }

 private:
  std::string prefix_;
};

// Order matters, as each part sees the output of the one before. An empty list leaves the text as
// it is and counts as cuttable.
class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> parts) : parts_(std::move(parts)) {}
  bool cuts_at_whitespace() const override {
    return std::all_of(parts_.begin(), parts_.end(), [](const auto& part) { return part->cuts_at_whitespace(); });
  }
  void normalize(std::string& text) const override {
    for (const auto& part : parts_) part->normalize(text);
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> parts_;
};

// A JSON null succeeds with a null pointer, which is not an error. depth grows by one with each
// nested Sequence and bounds the recursion: 32 is still accepted, 33 fails.
Result<std::unique_ptr<Normalizer>> build(const nlohmann::json& value, int depth) {
  using json::optional_bool;
  using json::required_string;
  if (value.is_null()) return std::unique_ptr<Normalizer>();
  if (!value.is_object() || depth > json::MAX_DEPTH) return fail("normalizer must be an object");
  auto type = required_string(value, "type");
  if (!type) return forward_error(std::move(type));
  const std::string& t = *type;
  if (t == "BertNormalizer") {
    auto clean = optional_bool(value, "clean_text", true);
    auto chinese = optional_bool(value, "handle_chinese_chars", true);
    auto lowercase = optional_bool(value, "lowercase", true);
    if (!clean || !chinese || !lowercase) return fail("BertNormalizer: flags must be booleans");
    // An absent or null strip_accents follows the lowercase flag.
    bool strip = *lowercase;
    if (auto it = value.find("strip_accents"); it != value.end() && !it->is_null()) {
      if (!it->is_boolean()) return fail("BertNormalizer: strip_accents must be a boolean or null");
      strip = it->get<bool>();
    }
    return std::unique_ptr<Normalizer>(std::make_unique<BertNormalizer>(*clean, *chinese, strip, *lowercase));
  }
  if (t == "Lowercase") return std::unique_ptr<Normalizer>(std::make_unique<Lowercase>());
  if (t == "NFD") return std::unique_ptr<Normalizer>(std::make_unique<UnicodeForm>(unicode::Form::NFD));
  if (t == "NFKD") return std::unique_ptr<Normalizer>(std::make_unique<UnicodeForm>(unicode::Form::NFKD));
  if (t == "NFC") return std::unique_ptr<Normalizer>(std::make_unique<UnicodeForm>(unicode::Form::NFC));
  if (t == "NFKC") return std::unique_ptr<Normalizer>(std::make_unique<UnicodeForm>(unicode::Form::NFKC));
  if (t == "StripAccents") return std::unique_ptr<Normalizer>(std::make_unique<StripAccents>());
  if (t == "Strip") {
    auto left = optional_bool(value, "strip_left", true);
    auto right = optional_bool(value, "strip_right", true);
    if (!left || !right) return fail("Strip: flags must be booleans");
    return std::unique_ptr<Normalizer>(std::make_unique<Strip>(*left, *right));
  }
  if (t == "Replace") {
    auto content = required_string(value, "content");
    auto pattern = value.find("pattern");
    if (!content || pattern == value.end() || !pattern->is_object()) return fail("Replace: needs pattern and content");
    auto literal = pattern->find("String");
    if (pattern->size() != 1 || literal == pattern->end() || !literal->is_string()) {
      return fail("Replace: only string patterns are supported");
    }
    return std::unique_ptr<Normalizer>(std::make_unique<Replace>(literal->get<std::string>(), *content));
  }
  if (t == "Prepend") {
    auto prefix = required_string(value, "prepend");
    if (!prefix) return forward_error(std::move(prefix));
    return std::unique_ptr<Normalizer>(std::make_unique<Prepend>(*prefix));
  }
  if (t == "Sequence") {
    auto list = value.find("normalizers");
    if (list == value.end() || !list->is_array()) return fail("Sequence: normalizers must be an array");
    std::vector<std::unique_ptr<Normalizer>> parts;
    for (const auto& item : *list) {
      // build() would give a null pointer for this item, and the sequence calls its parts without
      // a check.
      if (item.is_null()) return fail("Sequence: null normalizer");
      auto part = build(item, depth + 1);
      if (!part) return part;
      parts.push_back(std::move(part).value());
    }
    return std::unique_ptr<Normalizer>(std::make_unique<SequenceNormalizer>(std::move(parts)));
  }
  return fail("unsupported normalizer: " + t);
}

}  // namespace

Result<std::unique_ptr<Normalizer>> normalizer_from_json(const nlohmann::json& value) { return build(value, 0); }

}  // namespace vesk::tok
