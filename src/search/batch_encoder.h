// The documents of one add turned into what the store writes: each document's entries
// (document_entries.h) and, for each term the add holds, one posting row (posting_row.h) of the
// add's documents holding it.
//
// Thread-safety: pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vesk/result.h"

namespace vesk::search {

// Document i of the batch has number docs[i] (ascending), the vector entries vector_terms[j],
// vector_values[j] for j in [vector_offsets[i], vector_offsets[i + 1]), the counts count_terms[j],
// counts[j] for j in [count_offsets[i], count_offsets[i + 1]) and the length lengths[i]. Terms are
// 32-bit patterns ordered as unsigned numbers; a list names a term at most once.
struct DocumentBatch {
  std::span<const std::uint32_t> docs;
  std::span<const std::uint32_t> vector_offsets;
  std::span<const std::uint32_t> vector_terms;
  std::span<const float> vector_values;
  std::span<const std::uint32_t> count_offsets;
  std::span<const std::uint32_t> count_terms;
  std::span<const std::uint32_t> counts;
  std::span<const std::uint32_t> lengths;
};

struct EncodedBatch {
  // The distinct terms, ascending; term t's row is rows[row_offsets[t] .. row_offsets[t + 1]) and
  // holds postings[t] postings (its document frequency within the batch).
  std::vector<std::uint32_t> terms;
  std::vector<std::uint32_t> postings;
  std::vector<std::uint8_t> rows;
  std::vector<std::uint32_t> row_offsets;
  // Each posting of the rows in their order (term by term, each term's by document): the
  // document's index in the batch and its count, from which number_entries gathers each
  // document's entries.
  std::size_t documents = 0;
  std::vector<std::uint32_t> posting_owners;
  std::vector<std::uint32_t> posting_counts;
  // Set by number_entries: document d's entries are entries[entry_offsets[d] .. entry_offsets[d + 1]).
  std::vector<std::uint8_t> entries;
  std::vector<std::uint32_t> entry_offsets;
};

// Encodes the batch's rows and gathers each document's entries; an error (naming what) when its
// lists do not fit together, its numbers do not ascend or a document's list names a term twice.
// Costs O(entries): one radix sort of the batch's entries by term, whatever the order of each list.
Result<EncodedBatch> encode_batch(const DocumentBatch& batch);

// Encodes each document's entries (document_entries.h) with numbers[t] standing for terms[t], in
// ascending order of the numbers; an error when numbers is not one a term or gives two terms of a
// document one number. O(entries + terms log terms) besides the encoding; may be called again.
Result<void> number_entries(EncodedBatch& batch, std::span<const std::uint32_t> numbers);

}  // namespace vesk::search
