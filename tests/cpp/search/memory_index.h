// A small index held in vectors, segments and dead documents included, as an IndexSource, and
// the plain scan of every live document that a search must give exactly.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "search/index_source.h"
#include "search/query_processor.h"

namespace vesk::search::testing {

struct Document {
  std::u16string id;
  std::map<std::uint32_t, float> weights;
  std::map<std::uint32_t, std::uint32_t> counts;
  std::uint32_t length = 0;
};

class MemoryIndex : public IndexSource {
 public:
  // Adds documents as one segment; they are numbered on from the last.
  void add_segment(const std::vector<Document>& docs);
  // Marks document `doc` dead.
  void kill(std::uint32_t doc);

  IndexStats stats() const;
  std::size_t size() const { return docs_.size(); }

  // Rows longer than `bytes` are given split into chunks of at most `bytes` (0: all whole).
  void split_rows(std::size_t bytes) { split_bytes_ = bytes; }
  // The bytes of chunks the searches read so far, and the chunks made so far (to damage in tests).
  std::size_t chunk_bytes_read() const { return chunk_bytes_read_; }
  std::deque<std::vector<std::uint8_t>>& chunks() { return chunks_; }

  Result<std::optional<TermRows>> term(std::uint32_t term) override;
  Result<std::vector<std::span<const std::uint8_t>>> chunks(std::int64_t first, std::uint32_t count) override;
  Result<StoredDocument> document(std::uint32_t doc) override;
  Result<std::vector<std::uint32_t>> terms(std::span<const std::uint32_t> numbers) override;
  Result<std::vector<std::u16string>> ids(std::span<const std::uint32_t> docs) override;

  // Every live document scored as the search defines it, the k best by score then id.
  std::vector<SearchHit> scan(const SearchRequest& request) const;

  // Rows of term `term`, to damage in tests.
  std::map<std::uint32_t, std::vector<std::vector<std::uint8_t>>>& rows() { return rows_; }

 private:
  double df(std::uint32_t term) const;
  std::vector<double> vesk_scores(const SearchRequest& request) const;
  std::vector<double> bm25_scores(const std::vector<WeightedWord>& words) const;
  std::vector<std::pair<std::uint32_t, double>> ranked(const std::vector<double>& scores) const;

  std::vector<Document> docs_;
  // Terms numbered in the order first added, as the SQLite store numbers them, both ways.
  std::map<std::uint32_t, std::uint32_t> numbers_;
  std::vector<std::uint32_t> terms_;
  std::vector<std::uint8_t> dead_;
  std::map<std::uint32_t, std::vector<std::vector<std::uint8_t>>> rows_;
  std::size_t split_bytes_ = 0;
  // What split rows were given as (deques: the bytes stay where they are as they grow).
  std::deque<std::vector<std::uint8_t>> directories_;
  std::deque<std::vector<std::uint8_t>> chunks_;
  std::size_t chunk_bytes_read_ = 0;
};

}  // namespace vesk::search::testing
