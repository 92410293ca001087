// IndexSource: where a search reads an index's postings, documents and ids. The SQLite store
// implements it over its tables (through the binding); tests implement it over plain vectors.
//
// Thread-safety: a source is used by the one thread that runs the search.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vesk/result.h"

namespace vesk::search {

// One posting row of a term (search/posting_row.h): the whole row, or when `split`, its directory,
// whose chunks the source gives as chunks(first_chunk + c) for c < the directory's chunks.
struct TermRow {
  std::span<const std::uint8_t> bytes;
  bool split = false;
  std::int64_t first_chunk = 0;
};

struct TermRows {
  // The live documents holding the term (in their vector or their counts).
  double df = 0;
  // The term's posting rows in segment order; the bytes stay valid until the search returns.
  std::vector<TermRow> rows;
};

struct StoredDocument {
  // The document's entries (search/document_entries.h), its terms given as the index's term
  // numbers (see terms()).
  std::vector<std::uint8_t> entries;
  double length = 0;
};

class IndexSource {
 public:
  virtual ~IndexSource() = default;
  // The term's rows, or nullopt when no live document holds it.
  virtual Result<std::optional<TermRows>> term(std::uint32_t term) = 0;
  // The `count` chunks numbered from `first` on, in order; their bytes stay valid until the search
  // returns.
  virtual Result<std::vector<std::span<const std::uint8_t>>> chunks(std::int64_t first, std::uint32_t count) = 0;
  // The live document numbered `doc`.
  virtual Result<StoredDocument> document(std::uint32_t doc) = 0;
  // The terms of the index's term numbers `numbers` (as documents' entries hold them), in their
  // order; an error when one has no term.
  virtual Result<std::vector<std::uint32_t>> terms(std::span<const std::uint32_t> numbers) = 0;
  // The ids of live documents, in the order of `docs`, as UTF-16 code units (so that they order
  // as JavaScript strings do).
  virtual Result<std::vector<std::u16string>> ids(std::span<const std::uint32_t> docs) = 0;
};

}  // namespace vesk::search
