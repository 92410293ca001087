/*
 * Stems one word per call with libstemmer's English algorithm, falling back to the word itself
 * when no stemmer or no result is available.
 */
#include "model/english_stemmer.h"

#include <libstemmer.h>

#include <memory>

namespace vesk {
namespace {

struct StemmerDeleter {
  void operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }
};

// Snowball stemmers keep working buffers, so each thread gets its own.
sb_stemmer* thread_stemmer() {
  // Created on a thread's first call and deleted when that thread ends; a failed creation leaves
  // null, which stem() checks.
  thread_local std::unique_ptr<sb_stemmer, StemmerDeleter> stemmer(sb_stemmer_new("english", "UTF_8"));
  return stemmer.get();
}

}  // namespace

std::string EnglishStemmer::stem(std::string_view word) const {
  sb_stemmer* stemmer = thread_stemmer();
  if (stemmer == nullptr) return std::string(word);
  const sb_symbol* out =
      sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
  if (out == nullptr) return std::string(word);
  // The result sits in the stemmer's own buffer, which the next call reuses, so it is copied out
  // here; the length belongs to the latest stem call.
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(sb_stemmer_length(stemmer)));
}

}  // namespace vesk
