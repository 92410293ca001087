// EnglishStemmer: the Snowball English (Porter2) stemmer.
//
// Thread-safety: stem() may be called from several threads at once; each thread
// uses a stemmer instance of its own.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

class EnglishStemmer {
 public:
  // The Snowball English stem of `word`, handed over unchanged (bytes, not case
  // folded). Throws std::bad_alloc when the stemmer runs out of memory (its only
  // failure), as any allocation does; a word is never passed on unstemmed.
  std::string stem(std::string_view word) const;
};

}  // namespace vesk
