// The Cranfield collection's document texts, for tests and benchmarks.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vesk::support {

// The folder of the collection: $CRANFIELD_DIR when set, else data/cranfield in the
// source tree.
std::string cranfield_dir();

// The ".W" text of the first `count` documents, lines joined by spaces; fewer (or
// none) when the collection is shorter or missing.
std::vector<std::string> cranfield_documents(size_t count = static_cast<size_t>(-1));

}  // namespace vesk::support
