#include "model/english_stemmer.h"

#include <libstemmer.h>

#include <climits>
#include <memory>
#include <new>

namespace vesk {
namespace {

struct StemmerDeleter {
  void operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }
};

// Snowball stemmers keep working buffers, so each thread gets its own. Creation
// fails only for want of memory; it is tried again on the next call.
sb_stemmer* thread_stemmer() {
  thread_local std::unique_ptr<sb_stemmer, StemmerDeleter> stemmer;
  if (!stemmer) stemmer.reset(sb_stemmer_new("english", "UTF_8"));
  return stemmer.get();
}

}  // namespace

std::string EnglishStemmer::stem(std::string_view word) const {
  sb_stemmer* stemmer = thread_stemmer();
  // Snowball takes an int length; a word past that could not be held either.
  if (stemmer == nullptr || word.size() > INT_MAX) throw std::bad_alloc();
  const sb_symbol* out =
      sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
  // NULL: its buffer could not grow to the word.
  if (out == nullptr) throw std::bad_alloc();
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(sb_stemmer_length(stemmer)));
}

}  // namespace vesk
