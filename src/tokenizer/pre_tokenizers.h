// Pre-tokenizers: split normalized text into the words the model tokenizes.
//
// Thread-safety: a built pre-tokenizer is immutable; split may run on several
// threads at once.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vesk/result.h"

namespace vesk::tok {

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Appends the non-empty pieces of `text` (valid UTF-8) to `out`, in order. The
  // pieces view `text`.
  virtual void split(std::string_view text, std::vector<std::string_view>& out) const = 0;

  // How splitting a text in two halves, cut before an ASCII space, tab, CR or LF,
  // relates to splitting it whole. Local: the halves give the pieces of the whole,
  // except that a piece across the cut comes as its two parts. Splits: that
  // whitespace ends every piece, so the halves give exactly the pieces of the whole.
  enum class Cut { Unknown, Local, Splits };
  virtual Cut cut_at_whitespace() const { return Cut::Unknown; }
};

// How a character that matches a split rule is kept.
enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// Builds the pre-tokenizer a tokenizer.json "pre_tokenizer" value describes; null
// gives nullptr. Fails on unknown or malformed definitions.
Result<std::unique_ptr<PreTokenizer>> pre_tokenizer_from_json(const nlohmann::json& value);

}  // namespace vesk::tok
