/*
 * Answers character-class questions for code points and normalizes, lowercases and converts text
 * between UTF-8 and code points. Most class tests take a base answer from utf8proc's general
 * category and pass it to adjusted, which corrects it from a pair of add and remove tables;
 * several settle ASCII first with plain ranges. Normalization works on a whole code point vector:
 * decompose, put the combining marks in order, then compose if the form asks for it. No state is
 * kept between calls.
 */
#include "tokenizer/unicode_props.h"

#include <utf8proc.h>

#include <algorithm>

#include "tokenizer/unicode_overrides.h"
#include "tokenizer/utf8.h"

namespace vesk::tok {

namespace overrides {
// The ranges must be sorted by first and must not overlap, since only the last range starting at
// or before c is checked. With 10-20 and 30-40, c = 25 selects 10-20 and fails because 25 > 20.
bool contains(std::span<const CodeRange> ranges, char32_t c) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                             [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != ranges.begin() && c <= std::prev(it)->last;
}
}  // namespace overrides

namespace unicode {
namespace {

int category(char32_t c) { return utf8proc_category(static_cast<utf8proc_int32_t>(c)); }

// The remove table matters only for characters the category accepts, and the add table only for
// those it rejects.
bool adjusted(bool base, char32_t c, std::span<const overrides::CodeRange> add,
              std::span<const overrides::CodeRange> remove) {
  if (base) return !overrides::contains(remove, c);
  return overrides::contains(add, c);
}

bool is_ascii_punctuation(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

}  // namespace

bool is_whitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_control(char32_t c) {
  // These three are in category Cc, so they have to be let out before the category test below.
  if (c == '\t' || c == '\n' || c == '\r') return false;
  const int k = category(c);
  const bool base = k == UTF8PROC_CATEGORY_CC || k == UTF8PROC_CATEGORY_CF || k == UTF8PROC_CATEGORY_CO;
  return adjusted(base, c, overrides::CONTROL_ADD, overrides::CONTROL_REMOVE);
}

bool is_punctuation(char32_t c) {
  // ASCII is settled by ranges because characters such as $, + and < count here, although Unicode
  // files them under symbols.
  if (c < 0x80) return is_ascii_punctuation(c);
  const int k = category(c);
  // Relies on utf8proc numbering its punctuation categories consecutively from PC to PO.
  const bool base = k >= UTF8PROC_CATEGORY_PC && k <= UTF8PROC_CATEGORY_PO;
  return adjusted(base, c, overrides::PUNCT_ADD, overrides::PUNCT_REMOVE);
}

bool is_nonspacing_mark(char32_t c) {
  if (c < 0x80) return false;
  return adjusted(category(c) == UTF8PROC_CATEGORY_MN, c, overrides::MARK_ADD, overrides::MARK_REMOVE);
}

bool is_bert_accent(char32_t c) {
  if (c < 0x80) return false;
  // Same base test as is_nonspacing_mark, but with its own correction tables, so the two can
  // disagree on a character.
  return adjusted(category(c) == UTF8PROC_CATEGORY_MN, c, overrides::BERT_MARK_ADD, overrides::BERT_MARK_REMOVE);
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  const int k = category(c);
  // Covers Nd, Nl and No; the base range in is_word stops at Nd.
  const bool base = k >= UTF8PROC_CATEGORY_ND && k <= UTF8PROC_CATEGORY_NO;
  return adjusted(base, c, overrides::NUMERIC_ADD, overrides::NUMERIC_REMOVE);
}

bool is_word(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  const int k = category(c);
  // LU to ND is one consecutive run in utf8proc's numbering: letters, then marks, then decimal
  // digits. PC lies outside it and is tested separately.
  const bool base = (k >= UTF8PROC_CATEGORY_LU && k <= UTF8PROC_CATEGORY_ND) || k == UTF8PROC_CATEGORY_PC;
  return adjusted(base, c, overrides::WORD_ADD, overrides::WORD_REMOVE);
}

bool is_chinese(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

void append_lowercase(std::vector<char32_t>& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  const auto& table = overrides::LOWERCASE;
  // The binary search needs the table sorted by from. It goes before utf8proc_tolower because that
  // call returns a single code point, while a table entry can supply several.
  auto it = std::lower_bound(table.begin(), table.end(), c,
                             [](const overrides::CaseMapping& m, char32_t v) { return m.from < v; });
  if (it != table.end() && it->from == c) {
    out.insert(out.end(), it->to, it->to + it->length);
    return;
  }
  out.push_back(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
}

void normalize(std::vector<char32_t>& text, Form form) {
  const bool compat = form == Form::NFKD || form == Form::NFKC;
  const auto keep = compat ? overrides::COMPAT_KEEP : overrides::CANONICAL_KEEP;
  const auto options = static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | (compat ? UTF8PROC_COMPAT : 0));
  std::vector<utf8proc_int32_t> out;
  out.reserve(text.size() + 8);
  utf8proc_int32_t buffer[32];
  for (char32_t c : text) {
    // Characters in the keep table stay whole even where utf8proc would decompose them.
    if (c < 0x80 || overrides::contains(keep, c)) {
      out.push_back(static_cast<utf8proc_int32_t>(c));
      continue;
    }
    int boundclass = 0;
    const utf8proc_ssize_t n =
        utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), buffer, 32, options, &boundclass);
    // utf8proc returns the length it needs even when that exceeds the buffer, so n > 32 means the
    // buffer is incomplete. Then, as on an error, the character is kept unchanged.
    if (n <= 0 || n > 32) {
      out.push_back(static_cast<utf8proc_int32_t>(c));
    } else {
      out.insert(out.end(), buffer, buffer + n);
    }
  }
  // Canonical ordering of combining marks, the same exchange sort utf8proc uses.
  const auto ccc = [](utf8proc_int32_t c) { return utf8proc_get_property(c)->combining_class; };
  size_t pos = 0;
  // The size test also stops size() - 1 from wrapping around on empty text.
  while (out.size() > 1 && pos < out.size() - 1) {
    const auto c1 = ccc(out[pos]);
    const auto c2 = ccc(out[pos + 1]);
    // Class 0 characters never move, and equal classes keep their order. After a swap the scan
    // steps back one place to recheck the moved mark: classes 0, 230, 220 become 0, 220, 230.
    if (c1 > c2 && c2 > 0) {
      std::swap(out[pos], out[pos + 1]);
      pos = pos > 0 ? pos - 1 : pos + 1;
    } else {
      ++pos;
    }
  }
  if (form == Form::NFC || form == Form::NFKC) {
    // Composes in place and returns the new, possibly shorter length. It expects marks already in
    // canonical order, so it must follow the loop above.
    const auto n = utf8proc_normalize_utf32(out.data(), static_cast<utf8proc_ssize_t>(out.size()),
                                            static_cast<utf8proc_option_t>(UTF8PROC_COMPOSE));
    if (n >= 0) out.resize(static_cast<size_t>(n));
  }
  text.assign(out.begin(), out.end());
}

// Existing contents of out are kept. The text must be valid because utf8::next takes the sequence
// length from the lead byte alone.
void decode(std::string_view text, std::vector<char32_t>& out) {
  size_t pos = 0;
  while (pos < text.size()) out.push_back(utf8::next(text, pos));
}

std::string encode(const std::vector<char32_t>& text) {
  std::string out;
  // Exact for ASCII; other text makes the string grow.
  out.reserve(text.size());
  for (char32_t c : text) utf8::append(out, c);
  return out;
}

}  // namespace unicode
}  // namespace vesk::tok
