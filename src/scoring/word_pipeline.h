// The word pipeline shared by documents and queries: word pieces rebuilt into
// words, stopwords and punctuation dropped, words stemmed, stems hashed.
//
// Thread-safety: pure functions of their arguments; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/english_stemmer.h"

namespace vesk {

struct PositionedToken {
  size_t position;         // index in the text's encoding, special tokens counted
  std::string_view token;  // views the vocabulary or the encoding, which outlive the call
};

struct WordPositions {
  std::string word;
  std::vector<size_t> positions;  // positions of the word's tokens, in order met
};

// What a token is to the words rebuilt from pieces: skipped (a special token), the
// continuation of the word before it ("##" and more), or the start of a word.
enum class PieceRole { Skipped, Continues, Starts };
PieceRole piece_role(std::string_view token, const std::vector<std::string>& special_tokens);

// Joins "##" continuation pieces onto the word before them; special tokens are
// skipped without ending the current word.
std::vector<WordPositions> reconstruct_words(const std::vector<PositionedToken>& tokens,
                                             const std::vector<std::string>& special_tokens);

// Drops words byte-for-byte equal to a stopword or a punctuation entry; order kept.
std::vector<WordPositions> filter_words(std::vector<WordPositions> words, const std::vector<std::string>& stopwords,
                                        const std::vector<std::string>& punctuation);

// Replaces each word by its stem, keeping positions and order. Throws std::bad_alloc
// when the stemmer runs out of memory (see EnglishStemmer::stem).
std::vector<WordPositions> stem_words(std::vector<WordPositions> words, const EnglishStemmer& stemmer);

// |MurmurHash3_x86_32(word, seed 0)| read as signed, as unsigned: 0..2147483648.
uint32_t word_index(std::string_view word);

// MurmurHash3, x86 32-bit variant.
uint32_t murmur3_x86_32(const void* data, size_t length, uint32_t seed);

}  // namespace vesk
