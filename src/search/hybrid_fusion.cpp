/*
 * Scales each candidate's two scores by the given maxima, adds them and sorts those above zero
 * into rank order.
 */
#include "search/hybrid_fusion.h"

#include <algorithm>

#include "search/hit_order.h"

namespace vesk::search {

std::vector<FusedHit> fuse(std::span<const std::u16string> ids, std::span<const double> vesk,
                           std::span<const double> bm25, double vesk_max, double bm25_max, double lambda) {
  const std::size_t n = std::min({ids.size(), vesk.size(), bm25.size()});
  std::vector<FusedHit> hits;
  for (std::size_t i = 0; i < n; ++i) {
    FusedHit h{static_cast<std::uint32_t>(i), 0, fused_part(vesk[i], vesk_max, lambda),
               fused_part(bm25[i], bm25_max, 1)};
    // With lambda 0.5, a vesk score of 2 against 4 and a bm25 score of 3 against 6 give 0.25 + 0.5
    // = 0.75.
    h.score = h.vesk + h.bm25;
    if (h.score > 0) hits.push_back(h);
  }
  std::sort(hits.begin(), hits.end(), [&](const FusedHit& a, const FusedHit& b) {
    return ranks_before(a.score, ids[a.index], b.score, ids[b.index]);
  });
  return hits;
}

}  // namespace vesk::search
