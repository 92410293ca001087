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
  // folded). A word the stemmer cannot take (out of memory) comes back unchanged.
  std::string stem(std::string_view word) const;
};

}  // namespace vesk
