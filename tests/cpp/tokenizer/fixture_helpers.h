// Fixtures shared by the tokenizer tests.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vesk::tok::fixtures {

// tests/fixtures/tokenizer/tiny_tokenizer.json: a BERT-style definition with a
// 27-entry vocabulary.
nlohmann::json tiny_definition();

}  // namespace vesk::tok::fixtures
