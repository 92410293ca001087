// The order of hits in every ranking: best score first, equal scores by id in UTF-16 code-unit
// order (the order of JavaScript strings).
//
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::search {

// True when the hit (a_score, a_id) ranks before (b_score, b_id).
inline bool ranks_before(double a_score, std::u16string_view a_id, double b_score, std::u16string_view b_id) {
  if (a_score != b_score) return a_score > b_score;
  return a_id < b_id;
}

// The positions 0..n-1 of the hits (scores[i], ids[i]) in rank order. Requires equal lengths.
std::vector<std::uint32_t> hit_order(std::span<const double> scores, std::span<const std::u16string> ids);

}  // namespace vesk::search
