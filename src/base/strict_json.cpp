/*
 * Refuses a leading byte-order mark, then parses with nlohmann's exceptions switched off.
 */
#include "base/strict_json.h"

namespace vesk::base {

nlohmann::json parse_json_strict(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace vesk::base
