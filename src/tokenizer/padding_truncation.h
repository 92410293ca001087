// Truncation and padding of encodings, and reading their tokenizer.json sections.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <span>

#include <nlohmann/json_fwd.hpp>

#include "tokenizer/tokenizer.h"
#include "vesk/result.h"

namespace vesk::tok {

// Cuts the encoding to at most max_length tokens from the end or the start.
void truncate(Encoding& encoding, size_t max_length, Direction direction);

// Pads every encoding to the common length the settings give (the longest of the
// batch or the fixed length, rounded up to pad_to_multiple_of).
void pad(std::span<Encoding> encodings, const PaddingParams& params);

// Read the "truncation" / "padding" sections; null gives nullopt.
Result<std::optional<TruncationParams>> truncation_from_json(const nlohmann::json& value);
Result<std::optional<PaddingParams>> padding_from_json(const nlohmann::json& value);

}  // namespace vesk::tok
