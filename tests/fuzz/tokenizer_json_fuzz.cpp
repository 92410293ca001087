// Fuzz target: arbitrary bytes as a tokenizer.json definition. Whatever loads must
// also encode, pad, truncate and take added tokens without crashing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tokenizer/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto tokenizer = vesk::tok::Tokenizer::from_json(bytes);
  if (!tokenizer) return 0;
  auto& t = tokenizer.value();
  (void)t.encode("Hello, [MASK] w\u00f6rld \u4e2d\u6587 \xf0\x9f\x98\x80 unbelievable!", true);
  (void)t.encode("", false);
  t.add_special_tokens({vesk::tok::AddedToken{"[MASK]", false, true, true, true, true},
                        vesk::tok::AddedToken{" x ", true, false, true, false, true}});
  vesk::tok::PaddingParams padding;
  t.set_padding(padding);
  (void)t.set_truncation(vesk::tok::TruncationParams{5, 0, vesk::tok::TruncationStrategy::LongestFirst,
                                                     vesk::tok::Direction::Right});
  (void)t.encode_batch({"a b c d e f g", " x [mask] [MASK]  ", "\u0130\u0301"}, true);
  (void)t.get_vocab(true);
  return 0;
}
