// Post-processors: wrap an encoded text in the special tokens the model expects.
//
// Thread-safety: immutable after construction; process may run on several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tokenizer/tokenizer.h"
#include "vesk/result.h"

namespace vesk::tok {

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  // Number of tokens process() adds to a single sequence.
  virtual size_t added_tokens() const = 0;
  // Adds the special tokens (when add_special_tokens) and sets the type ids.
  virtual void process(Encoding& encoding, bool add_special_tokens) const = 0;
};

// Builds the post-processor a tokenizer.json "post_processor" value describes; null
// gives nullptr (the encoding is left as it is). Fails on unknown or malformed
// definitions.
Result<std::unique_ptr<PostProcessor>> post_processor_from_json(const nlohmann::json& value);

}  // namespace vesk::tok
