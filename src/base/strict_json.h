// Parsing JSON documents read from files, strictly.
//
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace vesk::base {

// Parses one JSON document. A leading byte-order mark, which nlohmann would skip,
// makes the text invalid. Returns a discarded value (is_discarded()) when the text is
// not one valid document; never throws.
nlohmann::json parse_json_strict(std::string_view text);

}  // namespace vesk::base
