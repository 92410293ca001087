#include "stemmer_faults.h"

#include <atomic>

struct sb_stemmer;

namespace {
std::atomic<bool> failing{false};
}  // namespace

// Snowball's sb_symbol is an unsigned char.
extern "C" const unsigned char* __real_sb_stemmer_stem(sb_stemmer* stemmer, const unsigned char* word, int size);

// NOLINTNEXTLINE(bugprone-reserved-identifier): the name the linker's --wrap gives.
extern "C" const unsigned char* __wrap_sb_stemmer_stem(sb_stemmer* stemmer, const unsigned char* word, int size) {
  if (failing.load()) return nullptr;
  return __real_sb_stemmer_stem(stemmer, word, size);
}

namespace vesk::testing {

FailingStemmer::FailingStemmer() { failing.store(true); }
FailingStemmer::~FailingStemmer() { failing.store(false); }

}  // namespace vesk::testing
