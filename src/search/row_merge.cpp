/*
 * Joins encoded posting rows of one term into a single row without the dead documents. merge_rows
 * and reorder_rows decode into the caller's scratch, filter it in place and encode what is left;
 * the first needs rows already in document order, the second sorts. merge_adds groups the rows of
 * many adds by term and runs merge_rows on each group, building one shared byte buffer with
 * offsets.
 */
#include "search/row_merge.h"

#include <algorithm>
#include <limits>

namespace vesk::search {

// Returns false, with out untouched, when no live posting remains. An empty renumber keeps the
// document numbers.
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
      // Copied by value because the write goes to scratch[kept], and kept never passes i, so no
      // unread posting is overwritten.
      Posting p = scratch[i];
      if (p.doc < dead.size() && dead[p.doc] == 1) continue;
      if (!renumber.empty()) {
        if (p.doc >= renumber.size() || renumber[p.doc] < 0) return fail("a live document has no new number");
        p.doc = static_cast<std::uint32_t>(renumber[p.doc]);
      }
      // Numbers must rise strictly across row borders too: a row starting at 5 after one ending at
      // 5 fails, as does a renumbering that changes the order.
      if (kept > 0 && p.doc <= scratch[kept - 1].doc) return fail("a term's posting rows overlap");
      scratch[kept++] = p;
    }
    // Drops the leftover tail so that the next row is decoded directly behind the live postings.
    scratch.resize(kept);
  }
  if (kept == 0) return false;
  encode_row(scratch, out);
  return true;
}

Result<bool> reorder_rows(std::span<const std::span<const std::uint8_t>> rows, std::span<const std::uint8_t> dead,
                          std::span<const std::int32_t> renumber, std::vector<Posting>& scratch,
                          std::vector<std::uint8_t>& out) {
  if (renumber.empty()) return fail("a reordering needs the documents' new numbers");
  scratch.clear();
  for (const auto bytes : rows) {
    auto row = RowView::parse(bytes);
    if (!row) return fail_with(std::move(row).error());
    if (!decode_row(*row, scratch)) return fail("a posting block is damaged");
  }
  std::size_t kept = 0;
  for (const Posting& p : scratch) {
    if (p.doc < dead.size() && dead[p.doc] == 1) continue;
    if (p.doc >= renumber.size() || renumber[p.doc] < 0) return fail("a live document has no new number");
    scratch[kept] = p;
    // p may be the very element written here, so its old number is read before the new one is
    // stored.
    scratch[kept++].doc = static_cast<std::uint32_t>(renumber[p.doc]);
  }
  scratch.resize(kept);
  if (kept == 0) return false;
  std::sort(scratch.begin(), scratch.end(), [](const Posting& a, const Posting& b) { return a.doc < b.doc; });
  // After sorting, equal numbers are neighbours, so one pass finds them.
  for (std::size_t i = 1; i < kept; ++i) {
    if (scratch[i].doc == scratch[i - 1].doc) return fail("two live documents have one new number");
  }
  encode_row(scratch, out);
  return true;
}

Result<MergedAdds> merge_adds(std::span<const AddRows> adds, std::span<const std::uint8_t> dead) {
  // Every (add, term) as term << 32 | its place in the adds' order, so that sorting gives each
  // term's rows oldest first.
  std::vector<std::uint64_t> keys;
  std::vector<std::span<const std::uint8_t>> rows;
  std::vector<std::uint32_t> owners;
  for (std::size_t a = 0; a < adds.size(); ++a) {
    const AddRows& add = adds[a];
    if (add.offsets.size() != add.terms.size() + 1 || add.offsets[0] != 0 || add.offsets.back() > add.rows.size()) {
      return fail("an add's rows do not fit together");
    }
    for (std::size_t t = 0; t < add.terms.size(); ++t) {
      // Strictly ascending terms mean an add holds a term at most once.
      if (add.offsets[t + 1] < add.offsets[t] || (t > 0 && add.terms[t] <= add.terms[t - 1])) {
        return fail("an add's rows do not fit together");
      }
      // The row's place must fit the low 32 bits of the key.
      if (rows.size() >= std::numeric_limits<std::uint32_t>::max()) return fail("the adds hold too many rows");
      keys.push_back(std::uint64_t{add.terms[t]} << 32 | rows.size());
      rows.push_back(add.rows.subspan(add.offsets[t], add.offsets[t + 1] - add.offsets[t]));
      owners.push_back(static_cast<std::uint32_t>(a));
    }
  }
  std::sort(keys.begin(), keys.end());
  // Each term's first key, ordered by the add first holding it and then by term.
  std::vector<std::uint64_t> groups;
  std::vector<std::size_t> group_starts;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (k > 0 && keys[k] >> 32 == keys[k - 1] >> 32) continue;
    // A term's first key has its lowest row place, hence its earliest add. With adds holding terms
    // {5, 9} and {3, 5}, the output order is 5, 9, 3.
    groups.push_back(std::uint64_t{owners[static_cast<std::uint32_t>(keys[k])]} << 32 | (keys[k] >> 32));
    group_starts.push_back(k);
  }
  std::vector<std::uint32_t> order(groups.size());
  for (std::size_t g = 0; g < order.size(); ++g) order[g] = static_cast<std::uint32_t>(g);
  std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) { return groups[x] < groups[y]; });
  MergedAdds out;
  out.offsets.push_back(0);
  std::vector<Posting> scratch;
  std::vector<std::span<const std::uint8_t>> group;
  for (const std::uint32_t g : order) {
    // Groups are numbered in term order, not output order, so g + 1 marks where this term's keys
    // end.
    const std::size_t end = g + 1 < group_starts.size() ? group_starts[g + 1] : keys.size();
    group.clear();
    for (std::size_t k = group_starts[g]; k < end; ++k) group.push_back(rows[static_cast<std::uint32_t>(keys[k])]);
    // Only failure is checked: a term whose postings are all dead still gets an entry, with two
    // equal offsets.
    auto merged = merge_rows(group, dead, {}, scratch, out.rows);
    if (!merged) return fail_with(std::move(merged).error());
    if (out.rows.size() > std::numeric_limits<std::uint32_t>::max()) return fail("the merged rows exceed 4 GiB");
    out.terms.push_back(static_cast<std::uint32_t>(groups[g]));
    out.firsts.push_back(static_cast<std::uint32_t>(groups[g] >> 32));
    out.offsets.push_back(static_cast<std::uint32_t>(out.rows.size()));
  }
  return out;
}

}  // namespace vesk::search
