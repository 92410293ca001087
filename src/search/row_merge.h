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

}  // namespace vesk::search
