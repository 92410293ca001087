#include "search/top_k.h"

#include <algorithm>

namespace vesk::search {

void TopK::offer(std::uint32_t doc, double score) {
  if (!(score > 0) || score < threshold()) return;
  kept_.push_back({doc, score});
  if (best_.size() < k_) {
    best_.push(score);
  } else if (score > best_.top()) {
    best_.pop();
    best_.push(score);
  }
  // Those fallen below the k-th best go now and then, so that the list stays about k long.
  if (kept_.size() >= limit_) {
    const double cut = threshold();
    std::erase_if(kept_, [cut](const ScoredDoc& d) { return d.score < cut; });
    // Many ties at the cut stay: the next pass waits until as many again have come.
    limit_ = std::max(2 * k_ + 64, 2 * kept_.size());
  }
}

std::vector<ScoredDoc> TopK::candidates() const {
  const double cut = threshold();
  std::vector<ScoredDoc> out;
  for (const ScoredDoc& d : kept_) {
    if (d.score >= cut) out.push_back(d);
  }
  return out;
}

}  // namespace vesk::search
