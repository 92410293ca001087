// Stemmer faults for the scoring tests: the test program is linked with
// --wrap=sb_stemmer_stem, so every Snowball call passes through here and can be made
// to fail as Snowball does when its buffer cannot grow.
#pragma once

namespace vesk::testing {

// While it lives, every stem on any thread fails for want of memory.
class FailingStemmer {
 public:
  FailingStemmer();
  ~FailingStemmer();
  FailingStemmer(const FailingStemmer&) = delete;
  FailingStemmer& operator=(const FailingStemmer&) = delete;
};

}  // namespace vesk::testing
