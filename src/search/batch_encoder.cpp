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

// The keys of terms[from .. to) ordered by term; false when a term is there twice.
bool sorted_keys(std::span<const std::uint32_t> terms, std::uint32_t from, std::uint32_t to,
                 std::vector<std::uint64_t>& keys) {
  keys.clear();
  for (std::uint32_t j = from; j < to; ++j) keys.push_back(key_of(terms[j], j));
  if (!std::is_sorted(keys.begin(), keys.end())) std::sort(keys.begin(), keys.end());
  for (std::size_t j = 1; j < keys.size(); ++j) {
    if (term_of(keys[j]) == term_of(keys[j - 1])) return false;
  }
  return true;
}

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
  const std::size_t most = batch.vector_terms.size() + batch.count_terms.size();
  if (most > kMaxOffset) return fail("the batch holds too many entries");
  EncodedBatch out;
  out.entry_offsets.reserve(n + 1);
  out.entry_offsets.push_back(0);
  out.entries.reserve(4 * most + n);
  // Every posting of the batch, in document order, and its key (term, position in `all`).
  std::vector<Posting> all;
  all.reserve(most);
  std::vector<std::uint64_t> keys;
  keys.reserve(most);
  std::vector<std::uint64_t> from_vector;
  std::vector<std::uint64_t> from_counts;
  DocumentEntries entries;
  for (std::size_t d = 0; d < n; ++d) {
    if (!sorted_keys(batch.vector_terms, batch.vector_offsets[d], batch.vector_offsets[d + 1], from_vector) ||
        !sorted_keys(batch.count_terms, batch.count_offsets[d], batch.count_offsets[d + 1], from_counts)) {
      return fail("a document lists a term twice");
    }
    entries.terms.clear();
    entries.counts.clear();
    // The union of the two lists, ascending.
    std::size_t v = 0;
    std::size_t c = 0;
    while (v < from_vector.size() || c < from_counts.size()) {
      const bool take_vector =
          v < from_vector.size() && (c == from_counts.size() || term_of(from_vector[v]) <= term_of(from_counts[c]));
      const bool take_count =
          c < from_counts.size() && (v == from_vector.size() || term_of(from_counts[c]) <= term_of(from_vector[v]));
      const std::uint32_t term = take_vector ? term_of(from_vector[v]) : term_of(from_counts[c]);
      const float weight = take_vector ? batch.vector_values[position_of(from_vector[v++])] : 0.0F;
      const std::uint32_t count = take_count ? batch.counts[position_of(from_counts[c++])] : 0;
      keys.push_back(key_of(term, all.size()));
      all.push_back({batch.docs[d], count, batch.lengths[d], weight});
      entries.terms.push_back(term);
      entries.counts.push_back(count);
    }
    encode_entries(entries, out.entries);
    if (out.entries.size() > kMaxOffset) return fail("the batch's entries exceed 4 GiB");
    out.entry_offsets.push_back(static_cast<std::uint32_t>(out.entries.size()));
  }
  sort_by_term(keys);
  out.rows.reserve(8 * all.size() + 64);
  out.row_offsets.push_back(0);
  std::vector<Posting> run;
  for (std::size_t k = 0; k < keys.size();) {
    const std::uint32_t term = term_of(keys[k]);
    run.clear();
    for (; k < keys.size() && term_of(keys[k]) == term; ++k) run.push_back(all[position_of(keys[k])]);
    out.terms.push_back(term);
    out.postings.push_back(static_cast<std::uint32_t>(run.size()));
    encode_row(run, out.rows);
    if (out.rows.size() > kMaxOffset) return fail("the batch's rows exceed 4 GiB");
    out.row_offsets.push_back(static_cast<std::uint32_t>(out.rows.size()));
  }
  return out;
}

}  // namespace vesk::search
