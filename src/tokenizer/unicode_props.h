// Character classes and mappings as the tokenizer pipeline defines them: utf8proc's
// Unicode data, corrected where the reference tokenizer's data differs.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <vector>

namespace vesk::tok::unicode {

// White_Space property (what Rust's char::is_whitespace accepts).
bool is_whitespace(char32_t c);
// Control, format and private-use characters, except tab, newline and carriage return.
bool is_control(char32_t c);
// ASCII punctuation or a Unicode punctuation category.
bool is_punctuation(char32_t c);
// Marks the StripAccents normalizer removes.
bool is_nonspacing_mark(char32_t c);
// Marks the BERT normalizer removes after decomposing (its table differs).
bool is_bert_accent(char32_t c);
// Numeric categories (Nd, Nl, No).
bool is_numeric(char32_t c);
// Regex word character: letters, marks, decimal digits, connector punctuation.
bool is_word(char32_t c);
// CJK ideographs that get spaces around them.
bool is_chinese(char32_t c);

// Appends the full lowercase mapping of c.
void append_lowercase(std::vector<char32_t>& out, char32_t c);

enum class Form { NFD, NFKD, NFC, NFKC };
// Normalizes the code points in place.
void normalize(std::vector<char32_t>& text, Form form);

// Decodes valid UTF-8 into code points (appending) and encodes them back.
void decode(std::string_view text, std::vector<char32_t>& out);
std::string encode(const std::vector<char32_t>& text);

}  // namespace vesk::tok::unicode
