/*
 * Rebuilds words from token pieces, drops unwanted ones, stems the rest and hashes stems to vector
 * indices. Filtering compares whole unstemmed words, so it has to run before stem_words. Token
 * positions travel with each word through every step, which lets a caller trace a stem back to its
 * tokens.
 */
#include "scoring/word_pipeline.h"

#include <cstring>
#include <utility>

namespace vesk {
namespace {

bool contains(const std::vector<std::string>& list, std::string_view s) {
  for (const std::string& entry : list) {
    if (entry.size() == s.size() && std::memcmp(entry.data(), s.data(), s.size()) == 0) return true;
  }
  return false;
}

// r must be 1 to 31, since 0 would shift right by the full 32 bits, which is undefined; the
// callers pass 13 and 15.
inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

inline uint32_t fmix32(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

}  // namespace

PieceRole piece_role(std::string_view token, const std::vector<std::string>& special_tokens) {
  if (contains(special_tokens, token)) return PieceRole::Skipped;
  if (token.size() >= 2 && token[0] == '#' && token[1] == '#') return PieceRole::Continues;
  return PieceRole::Starts;
}

std::vector<WordPositions> reconstruct_words(const std::vector<PositionedToken>& tokens,
                                             const std::vector<std::string>& special_tokens) {
  std::vector<WordPositions> out;
  std::string word;
  std::vector<size_t> positions;
  for (const PositionedToken& t : tokens) {
    const PieceRole role = piece_role(t.token, special_tokens);
    if (role == PieceRole::Skipped) continue;
    if (role == PieceRole::Continues) {
      // With no word before it, a continuation begins one: a leading "##ing" gives the word "ing".
      word.append(t.token.substr(2));
      positions.push_back(t.position);
      continue;
    }
    if (!word.empty()) {
      out.push_back(WordPositions{std::move(word), std::move(positions)});
      // A moved-from vector has no specified contents, so it is reset before the next word's
      // positions go in.
      positions = {};
    }
    word.assign(t.token);
    positions.push_back(t.position);
  }
  if (!word.empty()) out.push_back(WordPositions{std::move(word), std::move(positions)});
  return out;
}

std::vector<WordPositions> filter_words(std::vector<WordPositions> words, const std::vector<std::string>& stopwords,
                                        const std::vector<std::string>& punctuation) {
  std::vector<WordPositions> out;
  out.reserve(words.size());
  for (WordPositions& w : words) {
    if (contains(stopwords, w.word) || contains(punctuation, w.word)) continue;
    out.push_back(std::move(w));
  }
  return out;
}

std::vector<WordPositions> stem_words(std::vector<WordPositions> words, const EnglishStemmer& stemmer) {
  for (WordPositions& w : words) w.word = stemmer.stem(w.word);
  return words;
}

uint32_t murmur3_x86_32(const void* data, size_t length, uint32_t seed) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  const size_t nblocks = length / 4;
  uint32_t h = seed;
  constexpr uint32_t c1 = 0xcc9e2d51u;
  constexpr uint32_t c2 = 0x1b873593u;
  for (size_t i = 0; i < nblocks; ++i) {
    const unsigned char* p = bytes + i * 4;
    // Assembling the block byte by byte, lowest first, gives the same hash on any byte order and
    // needs no alignment.
    uint32_t k = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                 (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    k *= c1;
    k = rotl32(k, 15);
    k *= c2;
    h ^= k;
    h = rotl32(h, 13);
    h = h * 5 + 0xe6546b64u;
  }
  const unsigned char* tail = bytes + nblocks * 4;
  uint32_t k = 0;
  // The one to three bytes left over fall through to case 1, so they are mixed in once: a length
  // of 7 is one block and three tail bytes. A multiple of 4 skips the switch.
  switch (length & 3) {
    case 3:
      k ^= static_cast<uint32_t>(tail[2]) << 16;
      [[fallthrough]];
    case 2:
      k ^= static_cast<uint32_t>(tail[1]) << 8;
      [[fallthrough]];
    case 1:
      k ^= tail[0];
      k *= c1;
      k = rotl32(k, 15);
      k *= c2;
      h ^= k;
  }
  h ^= static_cast<uint32_t>(length);
  return fmix32(h);
}

uint32_t word_index(std::string_view word) {
  // Opposite hashes share an index: 0xffffffff reads as -1 and gives 1, as does a hash of 1. An
  // empty word hashes to 0.
  const auto hash = static_cast<int32_t>(murmur3_x86_32(word.data(), word.size(), 0));
  // |INT32_MIN| does not fit an int32; as unsigned it is 2147483648.
  if (hash == INT32_MIN) return 2147483648u;
  return static_cast<uint32_t>(hash < 0 ? -hash : hash);
}

}  // namespace vesk
