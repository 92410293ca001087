// Models for the scoring tests: the tiny fixture repository, and the real one when it
// has been built, each laid into a temporary cache and built offline.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vesk/sparse_embedding.h"
#include "model/vesk_model.h"

namespace vesk::testing {

// The tiny fixture model with alpha `alpha` (one model per alpha, built on first use
// and kept for the process). Aborts the test on failure.
const VeskModel& tiny_model(float alpha = 0.5f);

// The real model repository's model, or nullptr when it has not been built.
const VeskModel* real_model();

// Entries of an embedding as an ordered map; fails the test if an index repeats or
// the lists differ in length.
std::map<uint32_t, float> entries(const SparseEmbedding& embedding);

// The first `count` documents of the Cranfield collection (their ".W" text).
std::vector<std::string> cranfield_documents(size_t count);

}  // namespace vesk::testing
