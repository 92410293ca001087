// read_stopwords: the lines of a stopword file.
//
// Thread-safety: pure function of the file's contents.
#pragma once

#include <string>
#include <vector>

#include "vesk/result.h"

namespace vesk {

// One entry per line in file order; a line ends at LF, and a CR just before the LF
// goes with it. Nothing is trimmed, sorted or folded; empty lines stay as entries and
// a final LF adds no empty entry. Fails if the file cannot be opened or read, or if a
// line is not valid UTF-8.
Result<std::vector<std::string>> read_stopwords(const std::string& path);

}  // namespace vesk
