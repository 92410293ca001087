/*
 * Sorts positions rather than the hits themselves: the comparison looks up scores and ids by
 * position, so neither list is moved and the caller gets indices.
 */
#include "search/hit_order.h"

#include <algorithm>
#include <numeric>

namespace vesk::search {

std::vector<std::uint32_t> hit_order(std::span<const double> scores, std::span<const std::u16string> ids) {
  std::vector<std::uint32_t> order(std::min(scores.size(), ids.size()));
  std::iota(order.begin(), order.end(), 0U);
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return ranks_before(scores[a], ids[a], scores[b], ids[b]); });
  return order;
}

}  // namespace vesk::search
