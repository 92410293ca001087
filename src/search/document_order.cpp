#include "search/document_order.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <thread>

namespace vesk::search {
namespace {

// Ranges of this many documents or fewer are left in their order.
constexpr std::size_t kLeafDocuments = 16;
// Swapping rounds per bisection; most ranges settle in fewer.
constexpr int kRounds = 20;
// Ranges of at least this many documents sum their gains on several threads.
constexpr std::size_t kParallelDocuments = 1 << 15;
constexpr std::size_t kMaxThreads = 64;

// A thread's working room, indexed by term number. stamp[t] == range marks a term met in the
// range being bisected (its degrees and gains are then that range's).
struct Scratch {
  // Allocates all a thread needs, so that bisecting allocates nothing.
  explicit Scratch(std::uint32_t terms)
      : left(terms), right(terms), left_gain(terms), right_gain(terms), stamp(terms, 0) {
    met.reserve(terms);
  }
  std::vector<std::int32_t> left;
  std::vector<std::int32_t> right;
  // What moving a document holding the term to the other half saves, for a document on the left
  // and for one on the right.
  std::vector<float> left_gain;
  std::vector<float> right_gain;
  std::vector<std::uint32_t> stamp;
  std::vector<std::uint32_t> met;
  std::uint32_t range = 0;
};

// The documents are kept in their current order, their term lists laid out in that order, so
// that a range of positions is a range of the lists and a round reads them front to back.
class Bisection {
 public:
  Bisection(DocumentTerms documents, int spawn_depth)
      : n_(documents.offsets.size() - 1),
        offsets_(std::move(documents.offsets)),
        terms_(std::move(documents.terms)),
        order_(n_),
        spare_offsets_(n_ + 1),
        spare_terms_(terms_.size()),
        spare_order_(n_),
        left_(n_),
        gain_(n_),
        ranked_(n_),
        log2_(n_ + 2),
        spawn_depth_(spawn_depth) {
    for (std::size_t i = 0; i < n_; ++i) order_[i] = static_cast<std::uint32_t>(i);
    for (std::size_t i = 1; i < log2_.size(); ++i) log2_[i] = static_cast<float>(std::log2(static_cast<double>(i)));
    for (std::size_t i = 0; i < std::size_t{1} << spawn_depth; ++i) scratch_.emplace_back(documents.term_count);
  }

  std::vector<std::uint32_t> take_order() { return std::move(order_); }

  // Orders positions [begin, end) with the working room scratch_[slot] and `workers` threads; a
  // range at depth below spawn_depth_ bisects its right half on a thread of its own.
  void run(std::size_t begin, std::size_t end, int depth, std::size_t slot, unsigned workers) {
    if (end - begin <= kLeafDocuments) return;
    const std::size_t mid = begin + (end - begin) / 2;
    split(begin, mid, end, scratch_[slot], workers);
    std::thread right;
    if (depth < spawn_depth_) {
      const std::size_t right_slot = slot + (std::size_t{1} << (spawn_depth_ - 1 - depth));
      try {
        right = std::thread([this, mid, end, depth, right_slot, workers] {
          run(mid, end, depth + 1, right_slot, std::max(workers / 2, 1U));
        });
      } catch (const std::exception&) {
        // No thread to be had: the right half waits its turn.
      }
    }
    run(begin, mid, depth + 1, slot, right.joinable() ? std::max(workers / 2, 1U) : workers);
    if (right.joinable()) {
      right.join();
    } else {
      run(mid, end, depth + 1, slot, workers);
    }
  }

 private:
  std::span<const std::uint32_t> terms_at(std::size_t p) const {
    return {terms_.data() + offsets_[p], offsets_[p + 1] - offsets_[p]};
  }

  // The estimated bits of `a` postings among `n` documents (log2_n = log2(n)): a * log2(n / (a + 1)).
  float cost(std::int32_t a, float log2_n) const { return static_cast<float>(a) * (log2_n - log2_[a + 1]); }

  // Moves documents between the halves [begin, mid) and [mid, end) of the range, pairs at a time
  // while a swap shortens the estimated postings of both, then lays the halves out again.
  void split(std::size_t begin, std::size_t mid, std::size_t end, Scratch& s, unsigned workers) {
    s.range += 1;
    if (s.range == 0) {
      std::fill(s.stamp.begin(), s.stamp.end(), 0);
      s.range = 1;
    }
    s.met.clear();
    for (std::size_t p = begin; p < end; ++p) {
      left_[p] = p < mid;
      ranked_[p] = static_cast<std::uint32_t>(p);
      for (std::uint32_t t : terms_at(p)) {
        if (s.stamp[t] != s.range) {
          s.stamp[t] = s.range;
          s.left[t] = 0;
          s.right[t] = 0;
          s.met.push_back(t);
        }
        (p < mid ? s.left[t] : s.right[t]) += 1;
      }
    }
    const float log2_left = log2_[mid - begin];
    const float log2_right = log2_[end - mid];
    // ranked_[begin, mid) holds the positions on the left, ranked_[mid, end) those on the right.
    const auto by_gain = [&](std::uint32_t x, std::uint32_t y) {
      return gain_[x] != gain_[y] ? gain_[x] > gain_[y] : order_[x] < order_[y];
    };
    const auto sum_gains = [&](std::size_t from, std::size_t to) {
      for (std::size_t p = from; p < to; ++p) {
        const std::vector<float>& gains = left_[p] ? s.left_gain : s.right_gain;
        float sum = 0;
        for (std::uint32_t t : terms_at(p)) sum += gains[t];
        gain_[p] = sum;
      }
    };
    for (int round = 0; round < kRounds; ++round) {
      for (std::uint32_t t : s.met) {
        const std::int32_t a = s.left[t];
        const std::int32_t b = s.right[t];
        const float now = cost(a, log2_left) + cost(b, log2_right);
        if (a > 0) s.left_gain[t] = now - (cost(a - 1, log2_left) + cost(b + 1, log2_right));
        if (b > 0) s.right_gain[t] = now - (cost(a + 1, log2_left) + cost(b - 1, log2_right));
      }
      in_parallel(begin, end, end - begin >= kParallelDocuments ? workers : 1, sum_gains);
      const auto first = ranked_.begin() + static_cast<std::ptrdiff_t>(begin);
      const auto middle = ranked_.begin() + static_cast<std::ptrdiff_t>(mid);
      const auto last = ranked_.begin() + static_cast<std::ptrdiff_t>(end);
      std::sort(first, middle, by_gain);
      std::sort(middle, last, by_gain);
      std::size_t swapped = 0;
      for (std::size_t i = 0; begin + i < mid && mid + i < end; ++i) {
        const std::uint32_t l = ranked_[begin + i];
        const std::uint32_t r = ranked_[mid + i];
        if (!(gain_[l] + gain_[r] > 0)) break;
        for (std::uint32_t t : terms_at(l)) {
          s.left[t] -= 1;
          s.right[t] += 1;
        }
        for (std::uint32_t t : terms_at(r)) {
          s.right[t] -= 1;
          s.left[t] += 1;
        }
        left_[l] = false;
        left_[r] = true;
        std::swap(ranked_[begin + i], ranked_[mid + i]);
        ++swapped;
      }
      if (swapped == 0) break;
    }
    lay_out(begin, end);
  }

  // Lays the range out again as ranked_ holds it: the left documents, then the right ones, each
  // side by its last gains (the documents least at home first), which starts the halves' own
  // bisections from an order that already leans their way.
  void lay_out(std::size_t begin, std::size_t end) {
    std::uint32_t offset = offsets_[begin];
    for (std::size_t at = begin; at < end; ++at) {
      const std::uint32_t p = ranked_[at];
      const auto terms = terms_at(p);
      std::copy(terms.begin(), terms.end(), spare_terms_.begin() + offset);
      spare_order_[at] = order_[p];
      spare_offsets_[at] = offset;
      offset += static_cast<std::uint32_t>(terms.size());
    }
    const std::size_t from = offsets_[begin];
    std::copy(spare_terms_.begin() + static_cast<std::ptrdiff_t>(from), spare_terms_.begin() + offset,
              terms_.begin() + static_cast<std::ptrdiff_t>(from));
    std::copy(spare_order_.begin() + static_cast<std::ptrdiff_t>(begin),
              spare_order_.begin() + static_cast<std::ptrdiff_t>(end),
              order_.begin() + static_cast<std::ptrdiff_t>(begin));
    std::copy(spare_offsets_.begin() + static_cast<std::ptrdiff_t>(begin),
              spare_offsets_.begin() + static_cast<std::ptrdiff_t>(end),
              offsets_.begin() + static_cast<std::ptrdiff_t>(begin));
  }

  // Runs work(from, to) over [begin, end) in `workers` slices at once.
  template <typename Work>
  static void in_parallel(std::size_t begin, std::size_t end, unsigned workers, const Work& work) {
    std::array<std::thread, kMaxThreads> helpers;
    const std::size_t n = std::min<std::size_t>(workers, kMaxThreads);
    const std::size_t slice = (end - begin + n - 1) / n;
    std::size_t from = begin;
    for (std::size_t w = 0; w + 1 < n && from < end; ++w, from += slice) {
      const std::size_t to = std::min(end, from + slice);
      try {
        helpers[w] = std::thread([&work, from, to] { work(from, to); });
      } catch (const std::exception&) {
        work(from, to);
      }
    }
    if (from < end) work(from, end);
    for (auto& helper : helpers) {
      if (helper.joinable()) helper.join();
    }
  }

  std::size_t n_;
  // Position p's document is order_[p], its terms terms_[offsets_[p] .. offsets_[p + 1]).
  std::vector<std::uint32_t> offsets_;
  std::vector<std::uint32_t> terms_;
  std::vector<std::uint32_t> order_;
  // Room to lay a range out again.
  std::vector<std::uint32_t> spare_offsets_;
  std::vector<std::uint32_t> spare_terms_;
  std::vector<std::uint32_t> spare_order_;
  // Per position, in the range being split: its side, its gain in the current round, and the
  // positions of each side ranked by gain.
  std::vector<std::uint8_t> left_;
  std::vector<float> gain_;
  std::vector<std::uint32_t> ranked_;
  std::vector<float> log2_;
  // One a thread bisecting ranges: allocated up front, so that no thread allocates.
  std::vector<Scratch> scratch_;
  int spawn_depth_;
};

}  // namespace

Result<std::vector<std::uint32_t>> similarity_order(DocumentTerms documents, unsigned threads) {
  const auto& offsets = documents.offsets;
  if (offsets.empty() || offsets[0] != 0 || offsets.back() != documents.terms.size()) {
    return fail("the documents' term lists do not fit together");
  }
  if (offsets.size() - 1 > 0x7fffffffU) return fail("too many documents to order");
  for (std::size_t d = 1; d < offsets.size(); ++d) {
    if (offsets[d] < offsets[d - 1]) return fail("the documents' term lists do not fit together");
  }
  for (std::uint32_t t : documents.terms) {
    if (t >= documents.term_count) return fail("a document's term is out of range");
  }
  threads = std::clamp(threads, 1U, static_cast<unsigned>(kMaxThreads));
  int spawn_depth = 0;
  while ((2U << spawn_depth) <= threads) ++spawn_depth;
  const std::size_t n = offsets.size() - 1;
  Bisection bisection(std::move(documents), spawn_depth);
  bisection.run(0, n, 0, 0, threads);
  return bisection.take_order();
}

}  // namespace vesk::search
