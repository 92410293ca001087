#include "search/batch_encoder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include "search/document_entries.h"
#include "search/posting_row.h"

namespace vesk::search {
namespace {

// A key is a term in its high half and, in its low half, the index of the document the entry is
// of (shifted up a bit) and a bit for a count (1) or a vector entry (0).
std::uint64_t key_of(std::uint32_t term, std::size_t low) {
  return (static_cast<std::uint64_t>(term) << 32) | static_cast<std::uint32_t>(low);
}
std::uint32_t term_of(std::uint64_t key) { return static_cast<std::uint32_t>(key >> 32); }
std::uint32_t position_of(std::uint64_t key) { return static_cast<std::uint32_t>(key); }

std::uint32_t bits_of(float x) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &x, 4);
  return bits;
}
float float_of(std::uint32_t bits) {
  float x = 0;
  std::memcpy(&x, &bits, 4);
  return x;
}

// Orders keys by term, keeping the order of keys with equal terms and each key's value beside it
// (a least significant digit radix sort over the high half, over its low `term_bits` bits, the
// others being zero): O(keys), whatever the number of distinct terms. Many keys take 16-bit
// digits (one pass for terms below 65,536), few 11-bit ones (a smaller table to clear and sum).
void sort_by_term(std::vector<std::uint64_t>& keys, std::vector<std::uint32_t>& values, unsigned term_bits) {
  if (keys.empty()) return;
  const unsigned digit_bits = keys.size() >= (1U << 16) ? 16 : 11;
  const std::uint64_t mask = (std::uint64_t{1} << digit_bits) - 1;
  std::vector<std::uint64_t> room(keys.size());
  std::vector<std::uint32_t> value_room(values.size());
  std::vector<std::uint32_t> starts(mask + 1);
  for (unsigned shift = 32; shift < 32 + term_bits; shift += digit_bits) {
    std::fill(starts.begin(), starts.end(), 0);
    for (std::uint64_t k : keys) ++starts[(k >> shift) & mask];
    // Every key has the same digit: the pass would move nothing.
    if (starts[(keys[0] >> shift) & mask] == keys.size()) continue;
    std::uint32_t sum = 0;
    for (std::uint32_t& s : starts) sum += std::exchange(s, sum);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::uint32_t to = starts[(keys[i] >> shift) & mask]++;
      room[to] = keys[i];
      value_room[to] = values[i];
    }
    keys.swap(room);
    values.swap(value_room);
  }
}

// number_entries' key: a term's number in the high half, the term in the low half.
std::uint64_t number_key(std::uint32_t number, std::size_t term) { return key_of(number, term); }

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
  // Every entry of the batch keyed by term in document order (a document's vector entries before
  // its counts), then ordered by term: each term's entries come by document, so that one pass
  // gives each term's postings.
  const std::size_t records = batch.vector_terms.size() + batch.count_terms.size();
  if (records > kMaxOffset) return fail("the batch holds too many entries");
  // A document's index goes in 31 bits of a key.
  if (n > 0x7fffffffU) return fail("the batch holds too many documents");
  std::vector<std::uint64_t> keys;
  std::vector<std::uint32_t> values;
  keys.reserve(records);
  values.reserve(records);
  std::uint32_t any_bits = 0;
  for (std::size_t d = 0; d < n; ++d) {
    for (std::uint32_t j = batch.vector_offsets[d]; j < batch.vector_offsets[d + 1]; ++j) {
      keys.push_back(key_of(batch.vector_terms[j], d << 1));
      values.push_back(bits_of(batch.vector_values[j]));
      any_bits |= batch.vector_terms[j];
    }
    for (std::uint32_t j = batch.count_offsets[d]; j < batch.count_offsets[d + 1]; ++j) {
      keys.push_back(key_of(batch.count_terms[j], d << 1 | 1));
      values.push_back(batch.counts[j]);
      any_bits |= batch.count_terms[j];
    }
  }
  sort_by_term(keys, values, static_cast<unsigned>(std::bit_width(any_bits)));
  EncodedBatch out;
  out.documents = n;
  out.posting_owners.reserve(records);
  out.posting_counts.reserve(records);
  out.rows.reserve(8 * records + 64);
  out.row_offsets.push_back(0);
  std::vector<Posting> run;
  for (std::size_t k = 0; k < keys.size();) {
    const std::uint32_t term = term_of(keys[k]);
    run.clear();
    std::uint32_t previous_owner = 0;
    bool previous_counted = false;
    for (; k < keys.size() && term_of(keys[k]) == term; ++k) {
      const std::uint32_t d = position_of(keys[k]) >> 1;
      const bool counted = (keys[k] & 1) != 0;
      if (!run.empty() && d == previous_owner) {
        // The document's second record of the term: its count after its vector entry, or a repeat.
        if (previous_counted || !counted) return fail("a document lists a term twice");
        run.back().count = values[k];
        out.posting_counts.back() = run.back().count;
      } else if (counted) {
        run.push_back({batch.docs[d], values[k], batch.lengths[d], 0.0F});
        out.posting_owners.push_back(d);
        out.posting_counts.push_back(run.back().count);
      } else {
        run.push_back({batch.docs[d], 0, batch.lengths[d], float_of(values[k])});
        out.posting_owners.push_back(d);
        out.posting_counts.push_back(0);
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
  const std::size_t n = batch.documents;
  const std::size_t total = batch.posting_owners.size();
  // Document d's entries are numbered[starts[d] .. starts[d + 1]), one a posting of it.
  std::vector<std::uint32_t> starts(n + 1, 0);
  for (const std::uint32_t d : batch.posting_owners) ++starts[d + 1];
  for (std::size_t d = 0; d < n; ++d) starts[d + 1] += starts[d];
  // The terms in ascending order of their numbers, each term's postings handed to their
  // documents in that order: each document's entries come in ascending order.
  std::vector<std::uint64_t> order(numbers.size());
  for (std::size_t t = 0; t < numbers.size(); ++t) order[t] = number_key(numbers[t], t);
  std::sort(order.begin(), order.end());
  std::vector<std::uint32_t> first(numbers.size() + 1, 0);
  for (std::size_t t = 0; t < numbers.size(); ++t) first[t + 1] = first[t] + batch.postings[t];
  std::vector<std::uint32_t> numbered(total);
  std::vector<std::uint32_t> counts(total);
  std::vector<std::uint32_t> filled(starts.begin(), starts.end() - 1);
  for (const std::uint64_t key : order) {
    const std::uint32_t t = position_of(key);
    const std::uint32_t number = term_of(key);
    for (std::uint32_t i = first[t]; i < first[t + 1]; ++i) {
      const std::uint32_t d = batch.posting_owners[i];
      if (filled[d] > starts[d] && numbered[filled[d] - 1] == number) {
        return fail("two terms of a document have one number");
      }
      numbered[filled[d]] = number;
      counts[filled[d]++] = batch.posting_counts[i];
    }
  }
  batch.entries.clear();
  batch.entries.reserve(2 * total + 4 * n);
  batch.entry_offsets.assign(1, 0);
  batch.entry_offsets.reserve(n + 1);
  std::vector<std::uint32_t> gaps;
  for (std::size_t d = 0; d < n; ++d) {
    const std::span<const std::uint32_t> terms(numbered.data() + starts[d], starts[d + 1] - starts[d]);
    encode_entries(terms, std::span<const std::uint32_t>(counts.data() + starts[d], terms.size()), batch.entries, gaps);
    if (batch.entries.size() > kMaxOffset) return fail("the batch's entries exceed 4 GiB");
    batch.entry_offsets.push_back(static_cast<std::uint32_t>(batch.entries.size()));
  }
  return {};
}

}  // namespace vesk::search
