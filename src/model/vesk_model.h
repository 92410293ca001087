// VeskModel: a loaded model, built once by build_model and read-only afterwards.
//
// Thread-safety: read-only after construction; scoring may read it from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/english_stemmer.h"
#include "model/inference_session.h"
#include "tokenizer/tokenizer.h"

namespace vesk {

struct VeskModel {
  tok::Tokenizer tokenizer;
  InferenceSession session;
  std::vector<std::string> special_tokens;
  std::vector<std::string> punctuation;
  std::vector<std::string> stopwords;
  EnglishStemmer stemmer;
  float alpha = 0.5f;
  // Estimate of the native memory the model holds (weights, vocabulary tables), for
  // telling a garbage collector what dropping the model frees.
  uint64_t footprint_bytes = 0;
};

}  // namespace vesk
