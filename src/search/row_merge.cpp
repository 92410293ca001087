#include "search/row_merge.h"

namespace vesk::search {

Result<bool> merge_rows(std::span<const std::span<const std::uint8_t>> rows, std::span<const std::uint8_t> dead,
                        std::span<const std::int32_t> renumber, std::vector<Posting>& scratch,
                        std::vector<std::uint8_t>& out) {
  scratch.clear();
  std::size_t kept = 0;
  for (const auto bytes : rows) {
    auto row = RowView::parse(bytes);
    if (!row) return fail_with(std::move(row).error());
    const std::size_t from = scratch.size();
    if (!decode_row(*row, scratch)) return fail("a posting block is damaged");
    // The row's live postings move down over the dead ones.
    for (std::size_t i = from; i < scratch.size(); ++i) {
      Posting p = scratch[i];
      if (p.doc < dead.size() && dead[p.doc] == 1) continue;
      if (!renumber.empty()) {
        if (p.doc >= renumber.size() || renumber[p.doc] < 0) return fail("a live document has no new number");
        p.doc = static_cast<std::uint32_t>(renumber[p.doc]);
      }
      if (kept > 0 && p.doc <= scratch[kept - 1].doc) return fail("a term's posting rows overlap");
      scratch[kept++] = p;
    }
    scratch.resize(kept);
  }
  if (kept == 0) return false;
  encode_row(scratch, out);
  return true;
}

}  // namespace vesk::search
