// The hybrid ranking's fusion: λ · vesk / (the best vesk score) + bm25 / (the best bm25 score),
// each part 0 for a document that part gives nothing.
//
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vesk::search {

// One part of a hybrid score: (scale · value) / max when value and max are positive, else 0.
inline double fused_part(double value, double max, double scale) {
  return value > 0 && max > 0 ? (scale * value) / max : 0;
}

struct FusedHit {
  // The candidate's position in the lists given to fuse().
  std::uint32_t index = 0;
  double score = 0;
  double vesk = 0;
  double bm25 = 0;
};

// The candidates (ids[i], with part scores vesk[i] and bm25[i]) fused, vesk part first then bm25
// part; those scoring above 0, in rank order (search/hit_order.h). Requires equal lengths.
std::vector<FusedHit> fuse(std::span<const std::u16string> ids, std::span<const double> vesk,
                           std::span<const double> bm25, double vesk_max, double bm25_max, double lambda);

}  // namespace vesk::search
