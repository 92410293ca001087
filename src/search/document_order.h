// An order of documents in which documents sharing terms sit together (recursive bisection of
// the document-term graph, each half's documents swapped with the other's while that shortens
// the estimated gaps of the halves' postings). Numbered in that order, a term's blocks hold
// documents alike, so their bounds are tighter and a search skips more of them; the rows also
// compress better.
//
// Thread-safety: pure functions; safe from any thread (similarity_order runs threads of its own).
#pragma once

#include <cstdint>
#include <vector>

#include "vesk/result.h"

namespace vesk::search {

// The documents of a collection as lists of term numbers: document d's terms are
// terms[offsets[d] .. offsets[d + 1]), each below term_count.
struct DocumentTerms {
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> terms;
  std::uint32_t term_count = 0;
};

// The documents 0..n-1 (n = offsets.size() - 1) in the order above: order[i] is the document
// placed i-th. The same input gives the same order. Takes the lists over as its working room
// (move them in); uses up to `threads` threads (at least one). An error when the lists do not fit
// together or a term is out of range.
Result<std::vector<std::uint32_t>> similarity_order(DocumentTerms documents, unsigned threads);

}  // namespace vesk::search
