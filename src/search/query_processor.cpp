#include "search/query_processor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "search/gallop.h"
#include "search/hit_order.h"
#include "search/hybrid_fusion.h"
#include "search/posting_cursor.h"
#include "search/ranking_formulas.h"
#include "search/top_k.h"

namespace vesk::search {
namespace {

// Bounds are summed in another order than scores and the BM25 term is monotone only up to
// rounding: a bound counts only when below the threshold by more than this share of it.
constexpr double kMargin = 1e-9;

bool below(double bound, double threshold) { return bound * (1 + kMargin) < threshold; }

struct VeskEntry {
  std::uint32_t term;
  double factor;  // idf · q
};

struct Bm25Word {
  std::uint32_t term;
  double weight;
  double idf;
};

// How one ranking turns a document's parts into its score.
struct Pass {
  Scoring combine = Scoring::kVesk;
  bool vesk = false;
  bool bm25 = false;
  double lambda = 0;
  double vesk_max = 0;
  double bm25_max = 0;
  // Scale of each part's terms in the bounds.
  double vesk_scale = 0;
  double bm25_scale = 0;
  // Two rankings in one: the vesk part alone and the BM25 part alone, each into a top of its own.
  bool apart = false;
  // A fused ranking whose bm25_max is only a lower bound of the BM25 maximum (the best of some
  // documents): it also gives every document whose BM25 part may pass it, unscaled, to a second
  // top, so that the ranking holds exactly when nothing passes it.
  bool watch = false;
};

// A bound split by part: in a fused ranking each part has a maximum of its own.
struct Parts {
  double vesk = 0;
  double bm25 = 0;
};

// A posting of an essential list in the window being ranked.
struct Posted {
  std::uint32_t doc;
  float weight;
  bool counted;
  double bm25;
};

// The documents ranked at a time (at most: a window also ends where an essential list's block does).
constexpr std::uint32_t kWindow = 4096;

// A bound in whole units of a ranking's own size, split by part.
struct Units {
  std::int64_t vesk = 0;
  std::int64_t bm25 = 0;
};
// A block's bound is at most 2^kUnitBits units: sums over a few thousand lists stay exact.
constexpr int kUnitBits = 48;

// A block's bound in units and its last document, side by side for the lookups of a ranking.
struct BlockUnits {
  Units units;
  std::uint32_t last_doc = 0;
};

// The first block at or after `from` whose last document is at least `target` (blocks.size() if
// none).
std::size_t find_block(const std::vector<BlockUnits>& blocks, std::size_t from, std::uint32_t target) {
  return gallop(blocks.size(), from, target, [&](std::size_t i) { return blocks[i].last_doc; });
}

// One distinct term of a ranking: its cursor, what its entries weigh, its blocks' bounds.
struct Clause {
  explicit Clause(const PostingCursor& c) : cursor(c) {}
  PostingCursor cursor;
  double vesk_factor = 0;  // Σ of its vector entries' factors
  double bm25_weight = 0;
  double idf = 0;
  std::vector<Parts> block_bound;
  std::vector<BlockUnits> block_units;
  // The largest of each part over its blocks, and of the parts' sum.
  Parts bound;
  double bound_sum = 0;
  // Its values at the document being scored.
  bool found = false;
  bool counted = false;
  float weight = 0;
  double bm25 = 0;
};

struct Ref {
  std::size_t clause;
  double factor;
};

// A document's posting of one term, when it has one.
struct Held {
  bool found = false;
  float weight = 0;
  std::uint32_t count = 0;
  double length = 0;
};

class Processor {
 public:
  Processor(IndexSource& source, const IndexStats& stats, const SearchRequest& request)
      : source_(source), stats_(stats), request_(request), average_(stats.total_length / stats.documents) {}

  Result<std::vector<SearchHit>> run();
  std::uint64_t scored() const { return scored_; }

 private:
  Result<const TermRows*> rows(std::uint32_t term);
  // The term's rows parsed into blocks (once a search), nullptr when no live document holds it.
  Result<const TermBlocks*> blocks_of(std::uint32_t term);
  // Ranks with `pass`, keeping the best in `top`.
  // `offered` (ascending) were offered to `top` already, with their exact scores.
  // With pass.apart, `top` ranks the vesk part and `second` the BM25 part; with pass.watch,
  // `second` gets the BM25 part of every document that may pass pass.bm25_max.
  Status rank(const Pass& pass, std::span<const Bm25Word> words, TopK& top, std::span<const std::uint32_t> offered = {},
              TopK* second = nullptr);
  // The posting of `term` for `doc`, read with a cursor of its own unless hold() read it.
  Result<Held> held_at(std::uint32_t term, std::uint32_t doc);
  // Reads the postings of `terms` for `docs` (ascending) for held_at(): one cursor a term, moving
  // through the documents in order.
  Status hold(std::span<const std::uint32_t> terms, std::span<const std::uint32_t> docs);
  // The score of `doc` under `pass`, with the operations rank() scores it with.
  Result<double> score_of(std::uint32_t doc, const Pass& pass, std::span<const Bm25Word> words);
  // The best score of `pass` over the index, 0 when no document scores above 0.
  // Adds a document that scores it to `seeds` when it is not there yet.
  Result<double> best(const Pass& pass, std::span<const Bm25Word> words, std::vector<std::uint32_t>& seeds);
  // Offers `seeds` (documents likely to rank high) to `top` with their scores, so that pruning
  // starts from their threshold; gives them in ascending order for rank().
  Result<std::vector<std::uint32_t>> seed(const Pass& pass, std::span<const Bm25Word> words,
                                          std::span<const std::uint32_t> seeds, TopK& top);
  // The k best of `top`, best first, ties by id.
  Result<std::vector<SearchHit>> ordered(const TopK& top, std::size_t k);
  Status explain(SearchHit& hit, const Pass& pass, std::span<const Bm25Word> words);
  // The k best of the last ranking, explained when asked.
  Result<std::vector<SearchHit>> finish(const Pass& pass, std::span<const Bm25Word> words, const TopK& top);
  Result<std::vector<Bm25Word>> weigh(std::span<const WeightedWord> words);

  IndexSource& source_;
  const IndexStats& stats_;
  const SearchRequest& request_;
  double average_;
  std::unordered_map<std::uint32_t, std::optional<TermRows>> terms_;
  std::unordered_map<std::uint32_t, std::unique_ptr<TermBlocks>> blocks_;
  std::vector<VeskEntry> vesk_;
  // Postings read by hold(), by term << 32 | document.
  std::unordered_map<std::uint64_t, Held> held_;
  bool prunable_ = true;
  std::uint64_t scored_ = 0;
};

Result<const TermBlocks*> Processor::blocks_of(std::uint32_t term) {
  auto it = blocks_.find(term);
  if (it != blocks_.end()) return it->second.get();
  auto found = rows(term);
  if (!found) return forward_error(std::move(found));
  if (*found == nullptr) return nullptr;
  auto parsed = TermBlocks::parse(**found, source_);
  if (!parsed) return forward_error(std::move(parsed));
  return blocks_.emplace(term, std::make_unique<TermBlocks>(std::move(*parsed))).first->second.get();
}

Result<const TermRows*> Processor::rows(std::uint32_t term) {
  auto it = terms_.find(term);
  if (it == terms_.end()) {
    auto found = source_.term(term);
    if (!found) return forward_error(std::move(found));
    it = terms_.emplace(term, std::move(*found)).first;
  }
  return it->second ? &*it->second : nullptr;
}

Result<std::vector<Bm25Word>> Processor::weigh(std::span<const WeightedWord> words) {
  std::vector<Bm25Word> out;
  for (const WeightedWord& word : words) {
    auto found = rows(word.term);
    if (!found) return forward_error(std::move(found));
    if (*found == nullptr) continue;
    out.push_back({word.term, word.weight, idf(stats_.documents, (*found)->df)});
  }
  return out;
}

Status Processor::rank(const Pass& pass, std::span<const Bm25Word> words, TopK& top,
                       std::span<const std::uint32_t> offered, TopK* second) {
  std::vector<Clause> clauses;
  std::unordered_map<std::uint32_t, std::size_t> at;
  std::vector<Ref> vesk_refs;
  std::vector<Ref> bm25_refs;
  auto clause_of = [&](std::uint32_t term) -> Result<std::size_t> {
    auto it = at.find(term);
    if (it != at.end()) return it->second;
    auto found = blocks_of(term);
    if (!found) return forward_error(std::move(found));
    if (*found == nullptr) return fail("a query word has no rows");
    clauses.emplace_back(PostingCursor(**found, stats_.dead));
    at.emplace(term, clauses.size() - 1);
    return clauses.size() - 1;
  };
  if (pass.vesk) {
    for (const VeskEntry& entry : vesk_) {
      auto c = clause_of(entry.term);
      if (!c) return forward_error(std::move(c));
      clauses[*c].vesk_factor += entry.factor;
      vesk_refs.push_back({*c, entry.factor});
    }
  }
  if (pass.bm25) {
    for (const Bm25Word& word : words) {
      auto c = clause_of(word.term);
      if (!c) return forward_error(std::move(c));
      clauses[*c].bm25_weight += word.weight;
      clauses[*c].idf = word.idf;
      bm25_refs.push_back({*c, word.weight});
    }
  }
  bool prune = prunable_ && std::isfinite(pass.vesk_scale) && std::isfinite(pass.bm25_scale) && pass.vesk_scale >= 0 &&
               pass.bm25_scale >= 0;
  double largest = 0;
  for (Clause& c : clauses) {
    if (!(c.bm25_weight >= 0)) prune = false;
    const std::size_t n = c.cursor.blocks();
    c.block_bound.resize(n);
    for (std::size_t b = 0; b < n; ++b) {
      const BlockHeader& h = c.cursor.header(b);
      Parts bound;
      if (pass.vesk) bound.vesk = pass.vesk_scale * (c.vesk_factor * h.max_weight);
      if (pass.bm25 && h.max_count > 0) {
        bound.bm25 = pass.bm25_scale * (c.bm25_weight * bm25_term(c.idf, h.max_count, h.min_length, average_));
      }
      c.block_bound[b] = bound;
      c.bound.vesk = std::max(c.bound.vesk, bound.vesk);
      c.bound.bm25 = std::max(c.bound.bm25, bound.bm25);
      c.bound_sum = std::max(c.bound_sum, bound.vesk + bound.bm25);
    }
    largest += c.bound.vesk + c.bound.bm25;
  }
  if (!std::isfinite(largest)) prune = false;
  // The blocks' bounds in whole units, rounded up: sums of them, added and taken away as lists
  // move from block to block, stay exact.
  const double unit = prune && largest > 0 ? std::ldexp(largest, -kUnitBits) : 1;
  for (Clause& c : clauses) {
    c.block_units.resize(c.block_bound.size());
    if (!prune) continue;
    for (std::size_t b = 0; b < c.block_bound.size(); ++b) {
      c.block_units[b] = {{static_cast<std::int64_t>(std::ceil(c.block_bound[b].vesk / unit)),
                           static_cast<std::int64_t>(std::ceil(c.block_bound[b].bm25 / unit))},
                          c.cursor.header(b).last_doc};
    }
  }
  // In a fused ranking neither part can pass its share: its maximum over the index is known.
  // Watching, the BM25 part may pass its share.
  constexpr double kNoCap = std::numeric_limits<double>::infinity();
  const Parts cap =
      pass.combine == Scoring::kHybrid ? Parts{pass.lambda, pass.watch ? kNoCap : 1} : Parts{kNoCap, kNoCap};
  auto capped = [&](double vesk, double bm25) { return std::min(cap.vesk, vesk) + std::min(cap.bm25, bm25); };
  // The thresholds to reach: of `top`, and of `second` when the parts rank apart.
  struct Bars {
    double first = 0;
    double second = 0;
    bool operator==(const Bars&) const = default;
  };
  auto bars = [&] { return Bars{top.threshold(), pass.apart ? second->threshold() : 0}; };
  // Whether a document whose parts are bounded by `vesk` and `bm25` cannot reach the bars. Apart,
  // a part that can give nothing cannot reach its bar either (a top keeps positive scores only).
  // Watching, the BM25 part scaled by the maximum assumed must also stay below 1.
  auto passes_max = [&](double bm25) { return pass.watch && !below(bm25, 1); };
  auto cannot = [&](double vesk, double bm25, const Bars& bar) {
    if (pass.apart) return (!(vesk > 0) || below(vesk, bar.first)) && (!(bm25 > 0) || below(bm25, bar.second));
    return !passes_max(bm25) && below(capped(vesk, bm25), bar.first);
  };
  const std::size_t m = clauses.size();
  std::vector<std::size_t> order(m);
  std::iota(order.begin(), order.end(), 0);
  // Apart, each part's bounds count as shares of that part's total.
  Parts totals;
  for (const Clause& c : clauses) {
    totals.vesk += c.bound.vesk;
    totals.bm25 += c.bound.bm25;
  }
  auto key = [&](const Clause& c) {
    if (!pass.apart) return c.bound_sum;
    return (totals.vesk > 0 ? c.bound.vesk / totals.vesk : 0) + (totals.bm25 > 0 ? c.bound.bm25 / totals.bm25 : 0);
  };
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return key(clauses[a]) < key(clauses[b]); });
  // Over order[0..i]: the sum of the lists' bounds, of each part's, and the bound they make.
  std::vector<double> prefix_sum(m);
  std::vector<Parts> prefix_parts(m);
  std::vector<double> prefix(m);
  {
    Parts parts;
    double sum = 0;
    for (std::size_t i = 0; i < m; ++i) {
      const Clause& c = clauses[order[i]];
      parts.vesk += c.bound.vesk;
      parts.bm25 += c.bound.bm25;
      sum += c.bound_sum;
      prefix_sum[i] = sum;
      prefix_parts[i] = parts;
      prefix[i] = std::min(sum, capped(parts.vesk, parts.bm25));
    }
  }
  // order[0, essential) cannot together reach the threshold: a document holding none of the rest
  // is never scored.
  std::size_t essential = 0;
  auto refresh = [&] {
    if (!prune) return;
    const Bars bar = bars();
    if (pass.apart) {
      while (essential < m && cannot(prefix_parts[essential].vesk, prefix_parts[essential].bm25, bar)) ++essential;
    } else {
      while (essential < m && !passes_max(prefix_parts[essential].bm25) && below(prefix[essential], bar.first))
        ++essential;
    }
  };
  refresh();
  // The block of order[i] that may hold the documents up to block_end[i] (kPastTheEnd after its
  // last block), and its bound: the documents ranked only ascend, so a block is looked up once.
  constexpr std::int64_t kPastTheEnd = std::numeric_limits<std::int64_t>::max();
  std::vector<std::int64_t> block_end(m, -1);
  std::vector<Units> block_units(m);
  std::vector<std::size_t> block_index(m, 0);
  auto block_at = [&](std::size_t i, std::uint32_t doc) {
    if (doc > block_end[i]) {
      const std::vector<BlockUnits>& blocks = clauses[order[i]].block_units;
      const std::size_t b = block_index[i] = find_block(blocks, block_index[i], doc);
      const bool past = b == blocks.size();
      block_end[i] = past ? kPastTheEnd : blocks[b].last_doc;
      block_units[i] = past ? Units{} : blocks[b].units;
    }
  };
  // rest: the block bounds of the lists order[0, listed) at the document being ranked; `ends` is a
  // heap of their blocks' ends, so that only a list whose block ended is looked up again.
  Units rest;
  std::size_t listed = 0;
  std::vector<std::pair<std::int64_t, std::size_t>> ends;
  auto later = [](const std::pair<std::int64_t, std::size_t>& a, const std::pair<std::int64_t, std::size_t>& b) {
    return a.first > b.first;
  };
  auto watch = [&](std::size_t i) {
    rest.vesk += block_units[i].vesk;
    rest.bm25 += block_units[i].bm25;
    if (block_end[i] == kPastTheEnd) return;
    ends.emplace_back(block_end[i], i);
    std::push_heap(ends.begin(), ends.end(), later);
  };
  auto rest_at = [&](std::uint32_t doc) {
    for (; listed < essential; ++listed) {
      block_at(listed, doc);
      watch(listed);
    }
    while (!ends.empty() && ends.front().first < doc) {
      std::pop_heap(ends.begin(), ends.end(), later);
      const std::size_t i = ends.back().second;
      ends.pop_back();
      rest.vesk -= block_units[i].vesk;
      rest.bm25 -= block_units[i].bm25;
      block_at(i, doc);
      watch(i);
    }
  };
  // Every document up to checked_until may reach checked_threshold by the blocks' bounds, with
  // checked_lists essential lists.
  std::int64_t checked_until = -1;
  Bars checked_threshold;
  std::size_t checked_lists = 0;
  auto value_at = [&](Clause& c) {
    c.weight = c.cursor.weight();
    const std::uint32_t count = c.cursor.count();
    c.counted = count > 0;
    c.bm25 = count > 0 && pass.bm25 ? bm25_term(c.idf, count, c.cursor.length(), average_) : 0;
  };
  // A window of documents at a time: the essential lists' postings in it are read list by list
  // into per-document sums, then its documents are checked and scored in ascending order.
  std::vector<Parts> sums(kWindow);
  std::vector<std::uint64_t> touched(kWindow / 64);
  std::vector<std::vector<Posted>> posted(m);
  for (;;) {
    if (essential == m) break;
    std::uint32_t low = kNoDoc;
    for (std::size_t i = essential; i < m; ++i) low = std::min(low, clauses[order[i]].cursor.doc());
    if (low == kNoDoc) break;
    std::int64_t high = std::min<std::int64_t>(std::int64_t{low} + kWindow - 1, std::int64_t{kNoDoc} - 1);
    const Bars threshold = bars();
    // Lists order[window_essential, m) are read in this window; the essential lists before them
    // (their blocks here too low to lift a document above the threshold with the other lists')
    // are looked up like the other lists, `demoted` their blocks' bounds.
    std::size_t window_essential = essential;
    Units demoted;
    if (prune && (pass.apart || threshold.first > 0)) {
      rest_at(low);
      // The essential lists' blocks that may hold `low` bound every document up to the first of
      // their ends, with the other lists' own bounds; with the other lists' blocks, up to the first
      // end of any.
      Units sum;
      std::int64_t end = kPastTheEnd;
      for (std::size_t i = essential; i < m; ++i) {
        block_at(i, low);
        if (block_end[i] == kPastTheEnd) continue;
        sum.vesk += block_units[i].vesk;
        sum.bm25 += block_units[i].bm25;
        end = std::min(end, block_end[i]);
      }
      high = std::min(high, end);
      if (low > checked_until || threshold != checked_threshold || essential != checked_lists) {
        const double vesk = unit * static_cast<double>(sum.vesk);
        const double bm25 = unit * static_cast<double>(sum.bm25);
        bool skip = false;
        if (essential > 0) {
          const Parts& others = prefix_parts[essential - 1];
          skip = pass.apart ? cannot(others.vesk + vesk, others.bm25 + bm25, threshold)
                            : !passes_max(others.bm25 + bm25) &&
                                  below(std::min(prefix_sum[essential - 1] + (vesk + bm25),
                                                 capped(others.vesk + vesk, others.bm25 + bm25)),
                                        threshold.first);
          if (!skip) {
            if (!ends.empty()) end = std::min(end, ends.front().first);
            skip = cannot(unit * static_cast<double>(sum.vesk + rest.vesk),
                          unit * static_cast<double>(sum.bm25 + rest.bm25), threshold);
          }
        } else {
          skip = cannot(vesk, bm25, threshold);
        }
        if (skip) {
          const std::uint32_t next = end >= kNoDoc ? kNoDoc : static_cast<std::uint32_t>(end + 1);
          for (std::size_t i = essential; i < m; ++i) clauses[order[i]].cursor.advance(next);
          continue;
        }
        checked_until = end;
        checked_threshold = threshold;
        checked_lists = essential;
      }
      // While the other lists' blocks at `low` last, their bounds hold for the whole window.
      Units reach = rest;
      for (std::size_t i = essential; i + 1 < m; ++i) {
        const Units with{reach.vesk + block_units[i].vesk, reach.bm25 + block_units[i].bm25};
        if (!cannot(unit * static_cast<double>(with.vesk), unit * static_cast<double>(with.bm25), threshold)) break;
        reach = with;
        demoted.vesk += block_units[i].vesk;
        demoted.bm25 += block_units[i].bm25;
        window_essential = i + 1;
      }
      if (window_essential > essential && !ends.empty()) high = std::min(high, ends.front().first);
    }
    const auto last = static_cast<std::uint32_t>(high);
    for (std::size_t i = window_essential; i < m; ++i) {
      Clause& c = clauses[order[i]];
      std::vector<Posted>& list = posted[i];
      list.clear();
      for (; c.cursor.doc() <= last; c.cursor.next()) {
        const std::uint32_t doc = c.cursor.doc();
        value_at(c);
        list.push_back({doc, c.weight, c.counted, c.bm25});
        const std::uint32_t slot = doc - low;
        sums[slot].vesk += pass.vesk_scale * (c.vesk_factor * c.weight);
        sums[slot].bm25 += pass.bm25_scale * (c.bm25_weight * c.bm25);
        touched[slot >> 6] |= std::uint64_t{1} << (slot & 63);
      }
    }
    for (std::uint32_t word = 0; word <= (last - low) >> 6; ++word) {
      for (; touched[word] != 0; touched[word] &= touched[word] - 1) {
        const std::uint32_t slot = word * 64 + static_cast<std::uint32_t>(std::countr_zero(touched[word]));
        const std::uint32_t doc = low + slot;
        Parts partial = sums[slot];
        sums[slot] = {};
        const Bars bar = bars();
        // The other lists' blocks, largest first, are looked up while they can still matter.
        // Once every list is read, the sums themselves decide: no score is computed for a document
        // they put below the threshold.
        bool rejected = false;
        if (prune) {
          Units left = demoted;
          if (essential > 0) {
            rest_at(doc);
            left.vesk += rest.vesk;
            left.bm25 += rest.bm25;
          }
          for (std::size_t i = window_essential;;) {
            if (cannot(partial.vesk + unit * static_cast<double>(left.vesk),
                       partial.bm25 + unit * static_cast<double>(left.bm25), bar)) {
              rejected = true;
              break;
            }
            if (i == 0) break;
            --i;
            left.vesk -= block_units[i].vesk;
            left.bm25 -= block_units[i].bm25;
            Clause& c = clauses[order[i]];
            c.cursor.advance(doc);
            if (c.cursor.doc() != doc) continue;
            value_at(c);
            partial.vesk += pass.vesk_scale * (c.vesk_factor * c.weight);
            partial.bm25 += pass.bm25_scale * (c.bm25_weight * c.bm25);
          }
        }
        if (rejected) continue;
        // The score itself: each part in the query's order, as a plain scan adds it.
        for (std::size_t i = 0; i < m; ++i) {
          Clause& c = clauses[order[i]];
          if (i < window_essential) {
            c.found = c.cursor.doc() == doc;
            continue;
          }
          const std::vector<Posted>& list = posted[i];
          auto it = std::lower_bound(list.begin(), list.end(), doc,
                                     [](const Posted& p, std::uint32_t d) { return p.doc < d; });
          c.found = it != list.end() && it->doc == doc;
          if (c.found) {
            c.weight = it->weight;
            c.counted = it->counted;
            c.bm25 = it->bm25;
          }
        }
        double v = 0;
        for (const Ref& r : vesk_refs) {
          const Clause& c = clauses[r.clause];
          if (c.found && c.weight != 0) v += r.factor * c.weight;
        }
        double b = 0;
        for (const Ref& r : bm25_refs) {
          const Clause& c = clauses[r.clause];
          if (c.found && c.counted) b += r.factor * c.bm25;
        }
        ++scored_;
        if (pass.apart) {
          top.offer(doc, v);
          second->offer(doc, b);
          continue;
        }
        double score = 0;
        if (pass.combine == Scoring::kVesk) {
          score = v;
        } else if (pass.combine == Scoring::kBm25) {
          score = b;
        } else {
          score = fused_part(v, pass.vesk_max, pass.lambda) + fused_part(b, pass.bm25_max, 1);
        }
        if (pass.watch) second->offer(doc, b);
        if (!std::binary_search(offered.begin(), offered.end(), doc)) top.offer(doc, score);
      }
    }
    // The lists looked up instead of read move on with the others.
    for (std::size_t i = essential; i < window_essential; ++i) clauses[order[i]].cursor.advance(last + 1);
    // The lists keep their roles through a window; a higher threshold takes effect after it.
    refresh();
  }
  for (const Clause& c : clauses) {
    if (c.cursor.failed()) return fail("a posting block is damaged");
  }
  return {};
}

Result<std::vector<std::uint32_t>> Processor::seed(const Pass& pass, std::span<const Bm25Word> words,
                                                   std::span<const std::uint32_t> seeds, TopK& top) {
  std::vector<std::uint32_t> offered;
  if (!prunable_) return offered;
  std::vector<std::uint32_t> terms;
  if (pass.vesk) {
    for (const VeskEntry& entry : vesk_) terms.push_back(entry.term);
  }
  if (pass.bm25) {
    for (const Bm25Word& word : words) terms.push_back(word.term);
  }
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  std::vector<std::uint32_t> docs(seeds.begin(), seeds.end());
  std::sort(docs.begin(), docs.end());
  if (auto read = hold(terms, docs); !read) return forward_error(std::move(read));
  for (std::uint32_t doc : seeds) {
    auto score = score_of(doc, pass, words);
    if (!score) return forward_error(std::move(score));
    top.offer(doc, *score);
    offered.push_back(doc);
  }
  std::sort(offered.begin(), offered.end());
  return offered;
}

Result<double> Processor::best(const Pass& pass, std::span<const Bm25Word> words, std::vector<std::uint32_t>& seeds) {
  TopK top(1);
  auto offered = seed(pass, words, seeds, top);
  if (!offered) return forward_error(std::move(offered));
  if (auto ranked = rank(pass, words, top, *offered); !ranked) return forward_error(std::move(ranked));
  double max = 0;
  std::uint32_t first = kNoDoc;
  for (const ScoredDoc& d : top.candidates()) {
    max = std::max(max, d.score);
    first = std::min(first, d.doc);
  }
  // The best document of one part is likely among the best of the fused ranking that follows.
  if (first != kNoDoc && std::find(seeds.begin(), seeds.end(), first) == seeds.end()) seeds.push_back(first);
  return max;
}

Result<std::vector<SearchHit>> Processor::ordered(const TopK& top, std::size_t k) {
  std::vector<ScoredDoc> found = top.candidates();
  std::vector<std::uint32_t> docs(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) docs[i] = found[i].doc;
  auto ids = source_.ids(docs);
  if (!ids) return forward_error(std::move(ids));
  if (ids->size() != found.size()) return fail("the index gave ids for other documents than asked");
  std::vector<SearchHit> hits(found.size());
  for (std::size_t i = 0; i < found.size(); ++i)
    hits[i] = SearchHit{found[i].doc, std::move((*ids)[i]), found[i].score, {}};
  std::sort(hits.begin(), hits.end(),
            [](const SearchHit& a, const SearchHit& b) { return ranks_before(a.score, a.id, b.score, b.id); });
  if (hits.size() > k) hits.resize(k);
  return hits;
}

Status Processor::hold(std::span<const std::uint32_t> terms, std::span<const std::uint32_t> docs) {
  for (std::uint32_t term : terms) {
    auto found = blocks_of(term);
    if (!found) return forward_error(std::move(found));
    if (*found == nullptr) continue;
    std::optional<PostingCursor> cursor;
    for (std::uint32_t doc : docs) {
      const std::uint64_t key = static_cast<std::uint64_t>(term) << 32 | doc;
      if (held_.contains(key)) continue;
      if (!cursor) cursor.emplace(**found, stats_.dead);
      cursor->advance(doc);
      if (cursor->failed()) return fail("a posting block is damaged");
      Held h;
      if (cursor->doc() == doc)
        h = Held{true, cursor->weight(), cursor->count(), static_cast<double>(cursor->length())};
      held_.emplace(key, h);
    }
  }
  return {};
}

Result<Held> Processor::held_at(std::uint32_t term, std::uint32_t doc) {
  if (auto it = held_.find(static_cast<std::uint64_t>(term) << 32 | doc); it != held_.end()) return it->second;
  Held h;
  auto found = blocks_of(term);
  if (!found) return forward_error(std::move(found));
  if (*found == nullptr) return h;
  PostingCursor cursor(**found, stats_.dead);
  cursor.advance(doc);
  if (cursor.failed()) return fail("a posting block is damaged");
  if (cursor.doc() == doc) h = Held{true, cursor.weight(), cursor.count(), static_cast<double>(cursor.length())};
  return h;
}

Result<double> Processor::score_of(std::uint32_t doc, const Pass& pass, std::span<const Bm25Word> words) {
  std::unordered_map<std::uint32_t, Held> held;
  auto look = [&](std::uint32_t term) -> Result<Held> {
    auto it = held.find(term);
    if (it != held.end()) return it->second;
    auto h = held_at(term, doc);
    if (!h) return h;
    held.emplace(term, *h);
    return h;
  };
  double v = 0;
  if (pass.vesk) {
    for (const VeskEntry& entry : vesk_) {
      auto h = look(entry.term);
      if (!h) return forward_error(std::move(h));
      if (h->found && h->weight != 0) v += entry.factor * h->weight;
    }
  }
  double b = 0;
  if (pass.bm25) {
    for (const Bm25Word& word : words) {
      auto h = look(word.term);
      if (!h) return forward_error(std::move(h));
      if (h->found && h->count != 0) b += word.weight * bm25_term(word.idf, h->count, h->length, average_);
    }
  }
  if (pass.combine == Scoring::kVesk) return v;
  if (pass.combine == Scoring::kBm25) return b;
  return fused_part(v, pass.vesk_max, pass.lambda) + fused_part(b, pass.bm25_max, 1);
}

Status Processor::explain(SearchHit& hit, const Pass& pass, std::span<const Bm25Word> words) {
  std::unordered_map<std::uint32_t, Held> held;
  auto look = [&](std::uint32_t term) -> Result<Held> {
    auto it = held.find(term);
    if (it != held.end()) return it->second;
    auto h = held_at(term, hit.doc);
    if (!h) return h;
    held.emplace(term, *h);
    return h;
  };
  struct Word {
    std::uint32_t term;
    std::vector<double> vesk;
    std::optional<Bm25Word> bm25;
  };
  std::vector<Word> list;
  std::unordered_map<std::uint32_t, std::size_t> position;
  auto word_of = [&](std::uint32_t term) -> Word& {
    auto [it, added] = position.emplace(term, list.size());
    if (added) list.push_back({term, {}, std::nullopt});
    return list[it->second];
  };
  // Each word once: the vector's words with their query weights, then the BM25 part's words.
  const bool hybrid = pass.combine == Scoring::kHybrid;
  const bool with_vesk = pass.combine == Scoring::kVesk || (hybrid && request_.scoring == Scoring::kHybrid);
  const bool with_bm25 = pass.combine != Scoring::kVesk;
  double v = 0;
  double b = 0;
  if (with_vesk) {
    for (const VeskEntry& entry : vesk_) {
      word_of(entry.term).vesk.push_back(entry.factor);
      auto h = look(entry.term);
      if (!h) return forward_error(std::move(h));
      if (h->found && h->weight != 0) v += entry.factor * h->weight;
    }
  }
  if (with_bm25) {
    for (const Bm25Word& word : words) {
      word_of(word.term).bm25 = word;
      auto h = look(word.term);
      if (!h) return forward_error(std::move(h));
      if (h->found && h->count != 0) b += word.weight * bm25_term(word.idf, h->count, h->length, average_);
    }
  }
  Explanation& e = hit.explanation;
  if (pass.combine == Scoring::kVesk) {
    e.vesk = hit.score;
  } else if (pass.combine == Scoring::kBm25) {
    e.bm25 = hit.score;
  } else {
    if (pass.vesk) e.vesk = fused_part(v, pass.vesk_max, pass.lambda);
    if (pass.bm25) e.bm25 = fused_part(b, pass.bm25_max, 1);
  }
  for (const Word& word : list) {
    auto h = look(word.term);
    if (!h) return forward_error(std::move(h));
    if (!h->found) continue;
    double wv = 0;
    if (h->weight != 0) {
      for (double q : word.vesk) wv += q * h->weight;
    }
    double wb = 0;
    if (word.bm25 && h->count > 0) wb = word.bm25->weight * bm25_term(word.bm25->idf, h->count, h->length, average_);
    WordExplanation out{word.term, h->weight, h->count, 0, 0};
    // A part no document scores above 0 in gives no word anything.
    if (with_vesk) out.vesk = !hybrid ? wv : pass.vesk ? (pass.lambda * wv) / pass.vesk_max : 0;
    if (with_bm25) out.bm25 = !hybrid ? wb : pass.bm25 ? (1 * wb) / pass.bm25_max : 0;
    e.words.push_back(out);
  }
  return {};
}

Result<std::vector<SearchHit>> Processor::run() {
  const SearchRequest& r = request_;
  if (!(stats_.documents > 0)) return std::vector<SearchHit>{};
  if (r.scoring != Scoring::kBm25) {
    for (std::size_t j = 0; j < r.vector_terms.size() && j < r.vector_values.size(); ++j) {
      auto found = rows(r.vector_terms[j]);
      if (!found) return forward_error(std::move(found));
      if (*found == nullptr) continue;
      const double factor = idf(stats_.documents, (*found)->df) * r.vector_values[j];
      if (!(factor >= 0) || !std::isfinite(factor)) prunable_ = false;
      vesk_.push_back({r.vector_terms[j], factor});
    }
  }
  if (!r.prune || !(r.lambda >= 0)) prunable_ = false;
  Pass pass;
  std::vector<Bm25Word> words;
  // The first ranking's best documents, where feedback has one: likely among the best again.
  std::vector<std::uint32_t> seeds;
  if (r.scoring == Scoring::kVesk) {
    pass = Pass{Scoring::kVesk, true, false, 0, 0, 0, 1, 0};
  } else {
    auto own = weigh(query_words(r.count_terms, r.counts));
    if (!own) return forward_error(std::move(own));
    words = std::move(*own);
    double vesk_max = 0;
    // The query's own words: both maxima in one ranking.
    std::optional<double> own_bm25_max;
    if (r.scoring == Scoring::kHybrid) {
      TopK vesk_top(1);
      TopK bm25_top(1);
      Pass apart{Scoring::kVesk, true, true, 0, 0, 0, 1, 1};
      apart.apart = true;
      if (auto ranked = rank(apart, words, vesk_top, {}, &bm25_top); !ranked) return forward_error(std::move(ranked));
      own_bm25_max = 0;
      for (const ScoredDoc& d : vesk_top.candidates()) vesk_max = std::max(vesk_max, d.score);
      for (const ScoredDoc& d : bm25_top.candidates()) own_bm25_max = std::max(*own_bm25_max, d.score);
    }
    const Pass bm25_alone{Scoring::kBm25, false, true, 0, 0, 0, 0, 1};
    auto fused = [&](double bm25_max) {
      return Pass{Scoring::kHybrid,
                  vesk_max > 0,
                  bm25_max > 0,
                  r.lambda,
                  vesk_max,
                  bm25_max,
                  vesk_max > 0 ? r.lambda / vesk_max : 0,
                  bm25_max > 0 ? 1 / bm25_max : 0};
    };
    auto make = [&](std::span<const Bm25Word> with) -> Result<Pass> {
      if (r.scoring == Scoring::kBm25) return bm25_alone;
      double bm25_max = 0;
      if (own_bm25_max) {
        bm25_max = *own_bm25_max;
        own_bm25_max.reset();
      } else {
        auto found = best(bm25_alone, with, seeds);
        if (!found) return forward_error(std::move(found));
        bm25_max = *found;
      }
      return fused(bm25_max);
    };
    auto first = make(words);
    if (!first) return forward_error(std::move(first));
    pass = *first;
    if (r.feedback) {
      TopK top(r.feedback->documents);
      if (auto ranked = rank(pass, words, top); !ranked) return forward_error(std::move(ranked));
      auto hits = ordered(top, r.feedback->documents);
      if (!hits) return forward_error(std::move(hits));
      std::vector<std::uint32_t> best_docs;
      std::vector<double> best_scores;
      for (const SearchHit& hit : *hits) {
        seeds.push_back(hit.doc);
        best_docs.push_back(hit.doc);
        best_scores.push_back(hit.score);
      }
      auto best_documents = read_feedback_documents(source_, best_docs, best_scores);
      if (!best_documents) return forward_error(std::move(best_documents));
      std::vector<WeightedWord> own;
      for (const WeightedWord& word : query_words(r.count_terms, r.counts)) own.push_back(word);
      auto expanded = weigh(feedback_words(own, *best_documents, *r.feedback));
      if (!expanded) return forward_error(std::move(expanded));
      words = std::move(*expanded);
      // The expanded words came from the seeds, so one of them most often holds the BM25 maximum:
      // the last ranking assumes the seeds' best and is exact when no document passes it.
      if (r.scoring == Scoring::kHybrid && prunable_) {
        TopK seeded(1);
        if (auto offered = seed(bm25_alone, words, seeds, seeded); !offered) return forward_error(std::move(offered));
        double assumed = 0;
        for (const ScoredDoc& d : seeded.candidates()) assumed = std::max(assumed, d.score);
        if (assumed > 0) {
          Pass watched = fused(assumed);
          watched.watch = true;
          TopK top(r.k);
          TopK passing(1);
          auto offered = seed(watched, words, seeds, top);
          if (!offered) return forward_error(std::move(offered));
          if (auto ranked = rank(watched, words, top, *offered, &passing); !ranked)
            return forward_error(std::move(ranked));
          double found = assumed;
          std::uint32_t first = kNoDoc;
          for (const ScoredDoc& d : passing.candidates()) {
            if (d.score > found) {
              found = d.score;
              first = d.doc;
            } else if (d.score == found && found > assumed) {
              first = std::min(first, d.doc);
            }
          }
          watched.watch = false;
          if (found == assumed) return finish(watched, words, top);
          // A document passes it: ranked again with the true maximum, that document a seed too.
          if (first != kNoDoc && std::find(seeds.begin(), seeds.end(), first) == seeds.end()) seeds.push_back(first);
          own_bm25_max = found;
        }
      }
      auto second = make(words);
      if (!second) return forward_error(std::move(second));
      pass = *second;
    }
  }
  TopK top(r.k);
  auto offered = seed(pass, words, seeds, top);
  if (!offered) return forward_error(std::move(offered));
  if (auto ranked = rank(pass, words, top, *offered); !ranked) return forward_error(std::move(ranked));
  return finish(pass, words, top);
}

Result<std::vector<SearchHit>> Processor::finish(const Pass& pass, std::span<const Bm25Word> words, const TopK& top) {
  const SearchRequest& r = request_;
  auto hits = ordered(top, r.k);
  if (!hits) return forward_error(std::move(hits));
  if (r.explain) {
    for (SearchHit& hit : *hits) {
      if (auto explained = explain(hit, pass, words); !explained) return forward_error(std::move(explained));
    }
  }
  return hits;
}

}  // namespace

Result<std::vector<SearchHit>> search(IndexSource& source, const IndexStats& stats, const SearchRequest& request,
                                      std::uint64_t* scored) {
  if (request.k == 0) return fail("k must be at least 1");
  Processor processor(source, stats, request);
  auto hits = processor.run();
  if (scored != nullptr) *scored = processor.scored();
  return hits;
}

}  // namespace vesk::search
