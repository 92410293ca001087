// Merging a term's posting rows (posting_row.h): the live postings of several rows, in order, as
// one row.
//
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "search/posting_row.h"
#include "vesk/result.h"

namespace vesk::search {

// Appends to `out` the one row of the postings of `rows` (a term's rows, oldest first) whose
// documents are not dead (dead[doc] == 1; documents past its end are live), each numbered again
// as renumber[doc] when `renumber` is not empty. Gives false, appending nothing, when no posting is
// live; an error when a row is damaged, rows overlap or a live document has no new number.
// `scratch` is working room.
Result<bool> merge_rows(std::span<const std::span<const std::uint8_t>> rows, std::span<const std::uint8_t> dead,
                        std::span<const std::int32_t> renumber, std::vector<Posting>& scratch,
                        std::vector<std::uint8_t>& out);

// As merge_rows, with a renumbering that need not keep the documents' order (renumber not
// empty): the live postings are ordered by their new numbers. An error when two of them get one.
Result<bool> reorder_rows(std::span<const std::span<const std::uint8_t>> rows, std::span<const std::uint8_t> dead,
                          std::span<const std::int32_t> renumber, std::vector<Posting>& scratch,
                          std::vector<std::uint8_t>& out);

// The rows one add wrote: a row for each of its terms (ascending unsigned), term t's being
// rows[offsets[t] .. offsets[t + 1]).
struct AddRows {
  std::span<const std::uint32_t> terms;
  std::span<const std::uint8_t> rows;
  std::span<const std::uint32_t> offsets;
};

// Each term of some adds with its rows merged (merge_rows, without renumbering): term g is
// terms[g], first held by adds[firsts[g]], its row rows[offsets[g] .. offsets[g + 1]) (empty
// when none of its postings is live). Terms come in the order of the add that first holds them,
// then in that add's order.
struct MergedAdds {
  std::vector<std::uint32_t> terms;
  std::vector<std::uint32_t> firsts;
  std::vector<std::uint8_t> rows;
  std::vector<std::uint32_t> offsets;
};

// Merges the rows of `adds` (oldest first) term by term; an error when an add's lists do not fit
// together or a row is damaged or overlaps an older one of its term.
Result<MergedAdds> merge_adds(std::span<const AddRows> adds, std::span<const std::uint8_t> dead);

}  // namespace vesk::search
