/*
 * Cuts encodings down to a length, fills them up to one, and reads the settings for both from
 * JSON. An encoding holds five parallel lists, one entry for each token, so truncate() and pad()
 * take the length from ids and apply the same change to every list. The two readers give an empty
 * optional for null, which means the step is not configured, and an error for malformed input.
 */
#include "tokenizer/padding_truncation.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "tokenizer/json_fields.h"

namespace vesk::tok {
namespace {

// Right drops entries from the end and Left from the front: of {1, 2, 3, 4} with n = 3, Right
// keeps {1, 2, 3} and Left {2, 3, 4}.
template <typename T>
void keep(std::vector<T>& v, size_t n, Direction direction) {
  if (v.size() <= n) return;
  if (direction == Direction::Right) {
    v.resize(n);
  } else {
    v.erase(v.begin(), v.end() - static_cast<ptrdiff_t>(n));
  }
}

template <typename T>
void extend(std::vector<T>& v, size_t n, const T& value, Direction direction) {
  v.insert(direction == Direction::Right ? v.end() : v.begin(), n, value);
}

// A value that is not a string compares unequal to both names, so a number or null ends in the
// error; only an absent key means Right.
Result<Direction> direction_from_json(const nlohmann::json& value) {
  auto it = value.find("direction");
  if (it == value.end()) return Direction::Right;
  if (*it == "Right") return Direction::Right;
  if (*it == "Left") return Direction::Left;
  return fail("direction must be \"Left\" or \"Right\"");
}

}  // namespace

void truncate(Encoding& encoding, size_t max_length, Direction direction) {
  if (encoding.ids.size() <= max_length) return;
  keep(encoding.ids, max_length, direction);
  keep(encoding.type_ids, max_length, direction);
  keep(encoding.tokens, max_length, direction);
  keep(encoding.attention_mask, max_length, direction);
  keep(encoding.special_tokens_mask, max_length, direction);
}

void pad(std::span<Encoding> encodings, const PaddingParams& params) {
  size_t target = params.fixed_length;
  if (params.strategy == PaddingStrategy::BatchLongest) {
    // The longest is sought among the encodings of this call only, so a batch has to be passed
    // whole to come out at one length.
    target = 0;
    for (const auto& e : encodings) target = std::max(target, e.ids.size());
  }
  if (params.pad_to_multiple_of && *params.pad_to_multiple_of > 0 && target % *params.pad_to_multiple_of != 0) {
    // Rounds up to the next multiple: for 10 and 8 the remainder is 2, so 6 is added to give 16.
    target += *params.pad_to_multiple_of - target % *params.pad_to_multiple_of;
  }
  for (auto& e : encodings) {
    // Padding never shortens: an encoding longer than a fixed target stays as it is.
    if (e.ids.size() >= target) continue;
    const size_t n = target - e.ids.size();
    extend(e.ids, n, params.pad_id, params.direction);
    extend(e.type_ids, n, params.pad_type_id, params.direction);
    extend(e.tokens, n, params.pad_token, params.direction);
    // Filler entries are masked out of attention and marked as special tokens.
    extend(e.attention_mask, n, 0u, params.direction);
    extend(e.special_tokens_mask, n, 1u, params.direction);
  }
}

Result<std::optional<TruncationParams>> truncation_from_json(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<TruncationParams>();
  if (!value.is_object()) return fail("truncation must be an object");
  TruncationParams params;
  auto max_length = json::optional_count(value, "max_length", 512, UINT64_MAX);
  auto stride = json::optional_count(value, "stride", 0, UINT64_MAX);
  auto direction = direction_from_json(value);
  if (!max_length || !stride || !direction) return fail("malformed truncation");
  params.max_length = static_cast<size_t>(*max_length);
  params.stride = static_cast<size_t>(*stride);
  params.direction = *direction;
  if (auto it = value.find("strategy"); it != value.end()) {
    if (*it == "LongestFirst") {
      params.strategy = TruncationStrategy::LongestFirst;
    } else if (*it == "OnlyFirst") {
      params.strategy = TruncationStrategy::OnlyFirst;
    } else if (*it == "OnlySecond") {
      params.strategy = TruncationStrategy::OnlySecond;
    } else {
      return fail("unknown truncation strategy");
    }
  }
  return std::optional<TruncationParams>(params);
}

Result<std::optional<PaddingParams>> padding_from_json(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<PaddingParams>();
  if (!value.is_object()) return fail("padding must be an object");
  PaddingParams params;
  if (auto it = value.find("strategy"); it != value.end()) {
    if (*it == "BatchLongest") {
      // The checks run from left to right, so at() is reached only once the key is known to exist;
      // {"Fixed": 128} passes, while a negative length or a second key fails.
      params.strategy = PaddingStrategy::BatchLongest;
    } else if (it->is_object() && it->size() == 1 && it->contains("Fixed") && json::as_count(it->at("Fixed"))) {
      params.strategy = PaddingStrategy::Fixed;
      params.fixed_length = static_cast<size_t>(*json::as_count(it->at("Fixed")));
    } else {
      return fail("unknown padding strategy");
    }
  }
  auto direction = direction_from_json(value);
  auto multiple = json::optional_count(value, "pad_to_multiple_of", 0, UINT64_MAX);
  // The default maximum of optional_count is UINT32_MAX, so the casts to uint32_t below lose
  // nothing.
  auto pad_id = json::optional_count(value, "pad_id", 0);
  auto pad_type_id = json::optional_count(value, "pad_type_id", 0);
  if (!direction || !multiple || !pad_id || !pad_type_id) return fail("malformed padding");
  params.direction = *direction;
  // Zero means the same as an absent key: no rounding.
  if (*multiple > 0) params.pad_to_multiple_of = static_cast<size_t>(*multiple);
  params.pad_id = static_cast<uint32_t>(*pad_id);
  params.pad_type_id = static_cast<uint32_t>(*pad_type_id);
  if (auto it = value.find("pad_token"); it != value.end()) {
    if (!it->is_string()) return fail("pad_token must be a string");
    params.pad_token = it->get<std::string>();
  }
  return std::optional<PaddingParams>(params);
}

}  // namespace vesk::tok
