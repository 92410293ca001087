// SparseEmbedding: one text's sparse vector.
#pragma once

#include <cstdint>
#include <vector>

namespace vesk {

// indices[k] pairs with values[k]; both have the same length and no index occurs
// twice. Indices lie in 0..2147483648. The order of the entries carries no meaning.
struct SparseEmbedding {
  std::vector<uint32_t> indices;
  std::vector<float> values;
};

}  // namespace vesk
