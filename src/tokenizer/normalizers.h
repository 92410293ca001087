// Normalizers: rewrite a piece of text before it is split into words.
//
// Thread-safety: a built normalizer is immutable; normalize may run on several
// threads at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vesk/result.h"

namespace vesk::tok {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  // Rewrites `text` (valid UTF-8) in place; the result is valid UTF-8.
  virtual void normalize(std::string& text) const = 0;
  // True when normalizing a text in two pieces, cut before an ASCII space, tab, CR or
  // LF, gives the two results of the whole, the second starting with that character
  // or a space: the tokenizer may then stop reading a long text once it has enough.
  virtual bool cuts_at_whitespace() const { return false; }
};

// Builds the normalizer a tokenizer.json "normalizer" value describes; null gives
// nullptr. Fails on unknown or malformed definitions.
Result<std::unique_ptr<Normalizer>> normalizer_from_json(const nlohmann::json& value);

}  // namespace vesk::tok
