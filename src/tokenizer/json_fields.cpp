/*
 * Reads single JSON values with their type checked first, so that a wrong type becomes an error
 * result that names the field.
 */
#include "tokenizer/json_fields.h"

namespace vesk::tok::json {

std::optional<uint64_t> as_count(const nlohmann::json& value) {
  // Tested first because is_number_integer() is true for unsigned storage too, and a count above
  // INT64_MAX would not survive the int64_t read below. A float such as 3.0 is no count.
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
  return std::nullopt;
}

Result<std::string> required_string(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fail("field \"" + std::string(key) + "\" must be a string");
  return it->get<std::string>();
}

Result<bool> optional_bool(const nlohmann::json& object, std::string_view key, bool fallback) {
  auto it = object.find(key);
  // Only an absent key gives the fallback; unlike in optional_count, an explicit null fails.
  if (it == object.end()) return fallback;
  if (!it->is_boolean()) return fail("field \"" + std::string(key) + "\" must be a boolean");
  return it->get<bool>();
}

Result<uint64_t> optional_count(const nlohmann::json& object, std::string_view key, uint64_t fallback, uint64_t max) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  const auto count = as_count(*it);
  if (!count || *count > max) return fail("field \"" + std::string(key) + "\" must be a non-negative integer");
  return *count;
}

}  // namespace vesk::tok::json
