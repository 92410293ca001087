/*
 * Loads the tokenizer definition from the source tree on each call; a missing file makes the JSON
 * parse throw.
 */
#include "tokenizer/fixture_helpers.h"

#include <fstream>
#include <sstream>

namespace vesk::tok::fixtures {

nlohmann::json tiny_definition() {
  std::ifstream in(std::string(VESK_SOURCE_DIR) + "/tests/fixtures/tokenizer/tiny_tokenizer.json");
  std::stringstream s;
  s << in.rdbuf();
  return nlohmann::json::parse(s.str());
}

}  // namespace vesk::tok::fixtures
