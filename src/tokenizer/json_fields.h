// Typed field access for reading tokenizer.json: each getter checks the JSON type
// and never throws.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vesk/result.h"

namespace vesk::tok::json {

// Deepest nesting of Sequence components accepted.
inline constexpr int MAX_DEPTH = 32;

// The value as a non-negative integer, if it is one (signed or unsigned storage).
std::optional<uint64_t> as_count(const nlohmann::json& value);
// The string under `key`; fails when absent or not a string.
Result<std::string> required_string(const nlohmann::json& object, std::string_view key);
// The boolean under `key`, or `fallback` when absent; fails when not a boolean.
Result<bool> optional_bool(const nlohmann::json& object, std::string_view key, bool fallback);
// The non-negative integer under `key` (at most `max`), or `fallback` when absent
// or null; fails otherwise.
Result<uint64_t> optional_count(const nlohmann::json& object, std::string_view key, uint64_t fallback,
                                uint64_t max = UINT32_MAX);

}  // namespace vesk::tok::json
