// TopK: the k best positive scores offered, keeping every document that ties the k-th.
//
// Thread-safety: a value; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <queue>
#include <vector>

namespace vesk::search {

struct ScoredDoc {
  std::uint32_t doc = 0;
  double score = 0;
};

class TopK {
 public:
  // Requires k >= 1.
  explicit TopK(std::size_t k) : k_(k) {}

  // The score a document must at least reach to enter: the k-th best once k are held, else 0
  // (a document must score above 0 in any case).
  double threshold() const { return best_.size() < k_ ? 0 : best_.top(); }

  // Offers a document; kept when its score is positive and reaches threshold().
  void offer(std::uint32_t doc, double score);

  // The documents scoring at least the k-th best (all of them when fewer than k), in no order.
  std::vector<ScoredDoc> candidates() const;

 private:
  std::size_t k_;
  std::priority_queue<double, std::vector<double>, std::greater<>> best_;
  std::vector<ScoredDoc> kept_;
  std::size_t limit_ = 2 * k_ + 64;
};

}  // namespace vesk::search
