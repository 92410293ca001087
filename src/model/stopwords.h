// read_stopwords: the lines of a stopword file.
//
// Thread-safety: pure function of the file's contents.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vesk/result.h"

namespace vesk {

// Bound on stopwords.txt: stopword lists in use hold a few hundred to a few thousand
// words (tens of KB); a file past it is no stopword list (a device, a runaway file).
inline constexpr uint64_t MAX_STOPWORDS_FILE_BYTES = uint64_t{4} << 20;

// One entry per line in file order; a line ends at LF, and a CR just before the LF
// goes with it. Nothing is trimmed, sorted or folded; empty lines stay as entries and
// a final LF adds no empty entry. Fails if the file cannot be opened or read, is not
// a regular file (at once, without blocking on a FIFO), is larger than
// MAX_STOPWORDS_FILE_BYTES, or if a line is not valid UTF-8.
Result<std::vector<std::string>> read_stopwords(const std::string& path);

}  // namespace vesk
