#include "search/batch_encoder.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "search/document_entries.h"
#include "search/posting_row.h"

namespace vesk::search {
namespace {

// A key is a term in its high half and a position in its low half, so that sorting keys orders
// by term (as unsigned) and then by position.
std::uint64_t key_of(std::uint32_t term, std::size_t position) {
  return (static_cast<std::uint64_t>(term) << 32) | static_cast<std::uint32_t>(position);
}
std::uint32_t term_of(std::uint64_t key) { return static_cast<std::uint32_t>(key >> 32); }
std::uint32_t position_of(std::uint64_t key) { return static_cast<std::uint32_t>(key); }

// Orders keys by term, keeping the order of keys with equal terms (a least significant digit
// radix sort over the high half): O(keys), whatever the number of distinct terms.
void sort_by_term(std::vector<std::uint64_t>& keys) {
  constexpr int kDigitBits = 11;
  constexpr std::uint64_t kMask = (1U << kDigitBits) - 1;
  if (keys.empty()) return;
  std::vector<std::uint64_t> room(keys.size());
  std::vector<std::uint32_t> starts(kMask + 1);
  for (int shift = 32; shift < 64; shift += kDigitBits) {
    std::fill(starts.begin(), starts.end(), 0);
    for (std::uint64_t k : keys) ++starts[(k >> shift) & kMask];
    // Every key has the same digit: the pass would move nothing.
    if (starts[(keys[0] >> shift) & kMask] == keys.size()) continue;
    std::uint32_t sum = 0;
    for (std::uint32_t& s : starts) sum += std::exchange(s, sum);
    for (std::uint64_t k : keys) room[starts[(k >> shift) & kMask]++] = k;
    keys.swap(room);
  }
}

bool offsets_fit(std::span<const std::uint32_t> offsets, std::size_t documents, std::size_t size) {
  if (offsets.size() != documents + 1 || offsets[0] != 0 || offsets[documents] != size) return false;
  for (std::size_t i = 0; i < documents; ++i) {
    if (offsets[i] > offsets[i + 1]) return false;
  }
  return true;
}

constexpr std::size_t kMaxOffset = std::numeric_limits<std::uint32_t>::max();

}  // namespace

Result<EncodedBatch> encode_batch(const DocumentBatch& batch) {
  const std::size_t n = batch.docs.size();
  if (!offsets_fit(batch.vector_offsets, n, batch.vector_terms.size()) ||
      batch.vector_values.size() != batch.vector_terms.size() ||
      !offsets_fit(batch.count_offsets, n, batch.count_terms.size()) ||
      batch.counts.size() != batch.count_terms.size() || batch.lengths.size() != n) {
    return fail("the batch's lists do not fit together");
  }
  for (std::size_t i = 1; i < n; ++i) {
    if (batch.docs[i] <= batch.docs[i - 1]) return fail("document numbers must ascend");
  }
  // Every entry of the batch is a record: vector entry j is record j, count entry j record
  // from_counts + j. Keyed by term in document order (a document's vector entries before its
  // counts), then ordered by term, each term's records come by document, so that one pass
  // gives each term's postings and, terms coming in ascending order, each document's entries.
  const std::size_t from_counts = batch.vector_terms.size();
  const std::size_t records = from_counts + batch.count_terms.size();
  if (records > kMaxOffset) return fail("the batch holds too many entries");
  std::vector<std::uint64_t> keys;
  keys.reserve(records);
  std::vector<std::uint32_t> owner(records);
  for (std::size_t d = 0; d < n; ++d) {
    for (std::uint32_t j = batch.vector_offsets[d]; j < batch.vector_offsets[d + 1]; ++j) {
      keys.push_back(key_of(batch.vector_terms[j], j));
      owner[j] = static_cast<std::uint32_t>(d);
    }
    for (std::uint32_t j = batch.count_offsets[d]; j < batch.count_offsets[d + 1]; ++j) {
      keys.push_back(key_of(batch.count_terms[j], from_counts + j));
      owner[from_counts + j] = static_cast<std::uint32_t>(d);
    }
  }
  sort_by_term(keys);
  EncodedBatch out;
  // Document d's entries go from vector_offsets[d] + count_offsets[d] on (room for both its lists).
  out.entry_terms.resize(records);
  out.entry_counts.resize(records);
  out.entry_starts.resize(n);
  for (std::size_t d = 0; d < n; ++d) out.entry_starts[d] = batch.vector_offsets[d] + batch.count_offsets[d];
  out.entry_ends = out.entry_starts;
  auto& filled = out.entry_ends;
  auto& entry_terms = out.entry_terms;
  auto& entry_counts = out.entry_counts;
  out.rows.reserve(8 * records + 64);
  out.row_offsets.push_back(0);
  std::vector<Posting> run;
  for (std::size_t k = 0; k < keys.size();) {
    const std::uint32_t term = term_of(keys[k]);
    run.clear();
    std::uint32_t previous_owner = 0;
    bool previous_counted = false;
    for (; k < keys.size() && term_of(keys[k]) == term; ++k) {
      const std::uint32_t record = position_of(keys[k]);
      const std::uint32_t d = owner[record];
      const bool counted = record >= from_counts;
      if (!run.empty() && d == previous_owner) {
        // The document's second record of the term: its count after its vector entry, or a repeat.
        if (previous_counted || !counted) return fail("a document lists a term twice");
        run.back().count = batch.counts[record - from_counts];
        entry_counts[filled[d] - 1] = run.back().count;
      } else if (counted) {
        run.push_back({batch.docs[d], batch.counts[record - from_counts], batch.lengths[d], 0.0F});
        entry_terms[filled[d]] = static_cast<std::uint32_t>(out.terms.size());
        entry_counts[filled[d]++] = run.back().count;
      } else {
        run.push_back({batch.docs[d], 0, batch.lengths[d], batch.vector_values[record]});
        entry_terms[filled[d]] = static_cast<std::uint32_t>(out.terms.size());
        entry_counts[filled[d]++] = 0;
      }
      previous_owner = d;
      previous_counted = counted;
    }
    out.terms.push_back(term);
    out.postings.push_back(static_cast<std::uint32_t>(run.size()));
    encode_row(run, out.rows);
    if (out.rows.size() > kMaxOffset) return fail("the batch's rows exceed 4 GiB");
    out.row_offsets.push_back(static_cast<std::uint32_t>(out.rows.size()));
  }
  return out;
}

Result<void> number_entries(EncodedBatch& batch, std::span<const std::uint32_t> numbers) {
  if (numbers.size() != batch.terms.size()) return fail("a number is needed for each term");
  const std::size_t n = batch.entry_starts.size();
  // The entries keyed by number in document order, ordered by number: each document's come in
  // ascending order.
  std::vector<std::uint64_t> keys;
  keys.reserve(batch.entry_terms.size());
  std::vector<std::uint32_t> owner(batch.entry_terms.size());
  for (std::size_t d = 0; d < n; ++d) {
    for (std::uint32_t j = batch.entry_starts[d]; j < batch.entry_ends[d]; ++j) {
      keys.push_back(key_of(numbers[batch.entry_terms[j]], j));
      owner[j] = static_cast<std::uint32_t>(d);
    }
  }
  sort_by_term(keys);
  DocumentEntries entries;
  std::vector<std::uint32_t> numbered(batch.entry_terms.size());
  std::vector<std::uint32_t> counts(batch.entry_terms.size());
  std::vector<std::uint32_t> filled(batch.entry_starts);
  for (const std::uint64_t k : keys) {
    const std::uint32_t j = position_of(k);
    const std::uint32_t d = owner[j];
    if (filled[d] > batch.entry_starts[d] && numbered[filled[d] - 1] == term_of(k)) {
      return fail("two terms of a document have one number");
    }
    numbered[filled[d]] = term_of(k);
    counts[filled[d]++] = batch.entry_counts[j];
  }
  batch.entries.clear();
  batch.entries.reserve(2 * keys.size() + 4 * n);
  batch.entry_offsets.assign(1, 0);
  batch.entry_offsets.reserve(n + 1);
  for (std::size_t d = 0; d < n; ++d) {
    const auto from = static_cast<std::ptrdiff_t>(batch.entry_starts[d]);
    const auto to = static_cast<std::ptrdiff_t>(batch.entry_ends[d]);
    entries.terms.assign(numbered.begin() + from, numbered.begin() + to);
    entries.counts.assign(counts.begin() + from, counts.begin() + to);
    encode_entries(entries, batch.entries);
    if (batch.entries.size() > kMaxOffset) return fail("the batch's entries exceed 4 GiB");
    batch.entry_offsets.push_back(static_cast<std::uint32_t>(batch.entries.size()));
  }
  return {};
}

}  // namespace vesk::search
