/*
 * Holds documents in plain vectors and answers a query two ways that can be compared: as encoded
 * posting rows read through the IndexSource calls, and by scan, which scores live documents
 * straight from their maps. add_segment feeds both sides, while kill only sets a flag, so dead
 * postings stay in the rows and a reader must drop them by the flags from stats. chunks serves
 * what term has split, so term comes first.
 */
#include "memory_index.h"

#include <algorithm>
#include <set>

#include "search/document_entries.h"
#include "search/posting_row.h"
#include "search/ranking_formulas.h"

namespace vesk::search::testing {

void MemoryIndex::add_segment(const std::vector<Document>& docs) {
  std::map<std::uint32_t, std::vector<Posting>> postings;
  for (const Document& d : docs) {
    const auto number = static_cast<std::uint32_t>(docs_.size());
    docs_.push_back(d);
    dead_.push_back(0);
    // A term may have a weight, a count or both. The union gives it one posting per document, with
    // 0 for the half it lacks.
    std::set<std::uint32_t> terms;
    for (const auto& [t, w] : d.weights) terms.insert(t);
    for (const auto& [t, c] : d.counts) terms.insert(t);
    for (std::uint32_t t : terms) {
      // emplace does nothing for a term already numbered, so terms_[numbers_[t]] == t holds across
      // segments.
      if (numbers_.emplace(t, static_cast<std::uint32_t>(terms_.size())).second) terms_.push_back(t);
      auto w = d.weights.find(t);
      auto c = d.counts.find(t);
      postings[t].push_back(
          {number, c == d.counts.end() ? 0 : c->second, d.length, w == d.weights.end() ? 0.0F : w->second});
    }
  }
  // Each segment adds one row per term it holds. Documents were visited in number order, so
  // postings ascend within a row and a term's later rows start after its earlier ones.
  for (auto& [t, list] : postings) {
    std::vector<std::uint8_t> row;
    encode_row(list, row);
    rows_[t].push_back(std::move(row));
  }
}

void MemoryIndex::kill(std::uint32_t doc) { dead_[doc] = 1; }

IndexStats MemoryIndex::stats() const {
  IndexStats stats;
  for (std::size_t d = 0; d < docs_.size(); ++d) {
    if (dead_[d] == 1) continue;
    stats.documents += 1;
    stats.total_length += docs_[d].length;
  }
  // The flags cover every document, indexed by number, while the two sums above count live ones
  // only.
  stats.dead = dead_;
  return stats;
}

double MemoryIndex::df(std::uint32_t term) const {
  double n = 0;
  for (std::size_t d = 0; d < docs_.size(); ++d) {
    // Being listed is enough: a weight of 0 still counts the document as a holder, and one with
    // both a weight and a count adds 1, not 2.
    if (dead_[d] == 0 && (docs_[d].weights.contains(term) || docs_[d].counts.contains(term))) n += 1;
  }
  return n;
}

Result<std::optional<TermRows>> MemoryIndex::term(std::uint32_t term) {
  const double held = df(term);
  // Unknown terms and terms held only by dead documents both come back as no rows, not as an
  // error.
  if (held == 0) return std::optional<TermRows>{};
  TermRows rows{held, {}};
  for (const auto& row : rows_[term]) {
    if (split_bytes_ == 0 || row.size() <= split_bytes_) {
      rows.rows.push_back({row, false, 0});
      continue;
    }
    auto split = split_row(row, split_bytes_);
    if (!split) return forward_error(std::move(split));
    // The first chunk's number is the size of chunks_ before this row's chunks are appended, so
    // this must precede the loop below. With 5 chunks stored, a row split in 3 is given first
    // chunk 5 and owns 5 to 7. Asking for the same term again appends new copies under new
    // numbers.
    rows.rows.push_back(
        {directories_.emplace_back(std::move(split->directory)), true, static_cast<std::int64_t>(chunks_.size())});
    for (auto chunk : split->chunks) chunks_.emplace_back(chunk.begin(), chunk.end());
  }
  return std::optional<TermRows>{std::move(rows)};
}

Result<std::vector<std::span<const std::uint8_t>>> MemoryIndex::chunks(std::int64_t first, std::uint32_t count) {
  // The sign is tested before the cast, and the sum is taken in 64 bits so that it cannot wrap. A
  // count of 0 at the very end is allowed and gives an empty list.
  if (first < 0 || static_cast<std::uint64_t>(first) + count > chunks_.size()) return fail("no such chunk");
  std::vector<std::span<const std::uint8_t>> out;
  for (std::uint32_t c = 0; c < count; ++c) {
    out.emplace_back(chunks_[static_cast<std::size_t>(first) + c]);
    chunk_bytes_read_ += out.back().size();
  }
  return out;
}

Result<StoredDocument> MemoryIndex::document(std::uint32_t doc) {
  const Document& d = docs_.at(doc);
  std::set<std::uint32_t> terms;
  for (const auto& [t, w] : d.weights) terms.insert(t);
  for (const auto& [t, c] : d.counts) terms.insert(t);
  // Entries ascend by the terms' numbers.
  std::map<std::uint32_t, std::uint32_t> numbered;
  // Order by term value can differ from order by number: if 9 was added before 4, 9 has number 0
  // and 4 has number 1, so the entries must list 9 first.
  for (std::uint32_t t : terms) {
    auto c = d.counts.find(t);
    numbered.emplace(numbers_.at(t), c == d.counts.end() ? 0 : c->second);
  }
  DocumentEntries entries;
  for (const auto& [number, count] : numbered) {
    entries.terms.push_back(number);
    entries.counts.push_back(count);
  }
  StoredDocument stored;
  encode_entries(entries, stored.entries);
  stored.length = d.length;
  return stored;
}

Result<std::vector<std::uint32_t>> MemoryIndex::terms(std::span<const std::uint32_t> numbers) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t n : numbers) {
    if (n >= terms_.size()) return fail("no term has this number");
    out.push_back(terms_[n]);
  }
  return out;
}

Result<std::vector<std::u16string>> MemoryIndex::ids(std::span<const std::uint32_t> docs) {
  std::vector<std::u16string> out;
  for (std::uint32_t d : docs) out.push_back(docs_.at(d).id);
  return out;
}

std::vector<double> MemoryIndex::vesk_scores(const SearchRequest& r) const {
  const double n = stats().documents;
  // df walks all the documents, so it is called once per query word here and not inside the loop
  // over documents.
  std::vector<double> held_by;
  for (std::uint32_t t : r.vector_terms) held_by.push_back(df(t));
  std::vector<double> scores(docs_.size(), 0);
  for (std::size_t d = 0; d < docs_.size(); ++d) {
    if (dead_[d] == 1) continue;
    for (std::size_t j = 0; j < r.vector_terms.size(); ++j) {
      const double held = held_by[j];
      auto w = docs_[d].weights.find(r.vector_terms[j]);
      if (held == 0 || w == docs_[d].weights.end() || w->second == 0) continue;
      // Keep this grouping and the order of the words: floating-point results depend on both, and
      // the tests compare scores for exact equality. A term repeated in the query adds its share
      // each time.
      scores[d] += (idf(n, held) * r.vector_values[j]) * w->second;
    }
  }
  return scores;
}

std::vector<double> MemoryIndex::bm25_scores(const std::vector<WeightedWord>& words) const {
  const IndexStats s = stats();
  const double average = s.total_length / s.documents;
  std::vector<double> held_by;
  for (const WeightedWord& word : words) held_by.push_back(df(word.term));
  std::vector<double> scores(docs_.size(), 0);
  for (std::size_t d = 0; d < docs_.size(); ++d) {
    if (dead_[d] == 1) continue;
    for (std::size_t j = 0; j < words.size(); ++j) {
      const WeightedWord& word = words[j];
      const double held = held_by[j];
      auto c = docs_[d].counts.find(word.term);
      if (held == 0 || c == docs_[d].counts.end() || c->second == 0) continue;
      scores[d] += word.weight * bm25_term(idf(s.documents, held), c->second, docs_[d].length, average);
    }
  }
  return scores;
}

std::vector<std::pair<std::uint32_t, double>> MemoryIndex::ranked(const std::vector<double>& scores) const {
  std::vector<std::pair<std::uint32_t, double>> out;
  for (std::size_t d = 0; d < scores.size(); ++d) {
    // Documents without a positive score are no hits, even when fewer than k remain.
    if (scores[d] > 0) out.emplace_back(static_cast<std::uint32_t>(d), scores[d]);
  }
  std::sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return docs_[a.first].id < docs_[b.first].id;
  });
  return out;
}

std::vector<SearchHit> MemoryIndex::scan(const SearchRequest& r) const {
  std::vector<double> final;
  const auto own = query_words(r.count_terms, r.counts);
  if (r.scoring == Scoring::kVesk) {
    final = vesk_scores(r);
  } else {
    const std::vector<double> vesk = r.scoring == Scoring::kHybrid ? vesk_scores(r) : std::vector<double>{};
    // Hybrid scores divide each part by its own maximum. With lambda 0.5, a vesk score of 3 out of
    // 6 and a BM25 score of 2 out of 4 give 0.25 + 0.5 = 0.75.
    auto fuse = [&](const std::vector<double>& bm25) {
      if (r.scoring == Scoring::kBm25) return bm25;
      double v_max = 0;
      double b_max = 0;
      for (double x : vesk) v_max = std::max(v_max, x);
      for (double x : bm25) b_max = std::max(b_max, x);
      std::vector<double> out(bm25.size(), 0);
      for (std::size_t d = 0; d < out.size(); ++d) {
        // A positive score implies a positive maximum, so this test also prevents division by
        // zero.
        if (vesk[d] > 0) out[d] += (r.lambda * vesk[d]) / v_max;
        if (bm25[d] > 0) out[d] += bm25[d] / b_max;
      }
      return out;
    };
    final = fuse(bm25_scores(own));
    if (r.feedback) {
      std::vector<FeedbackDocument> best;
      // The feedback documents are the best of the first ranking, fused in hybrid mode, and each
      // carries that score.
      for (const auto& [d, score] : ranked(final)) {
        if (best.size() == r.feedback->documents) break;
        FeedbackDocument f{score, {}, {}, static_cast<double>(docs_[d].length)};
        for (const auto& [t, c] : docs_[d].counts) {
          f.terms.push_back(t);
          f.counts.push_back(c);
        }
        best.push_back(std::move(f));
      }
      // The expanded words change the BM25 maximum, so fusing runs again; the vesk scores are
      // reused.
      final = fuse(bm25_scores(feedback_words(own, best, *r.feedback)));
    }
  }
  std::vector<SearchHit> hits;
  for (const auto& [d, score] : ranked(final)) {
    if (hits.size() == r.k) break;
    hits.push_back({d, docs_[d].id, score, {}});
  }
  return hits;
}

}  // namespace vesk::search::testing
