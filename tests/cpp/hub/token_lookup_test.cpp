/*
 * Pins down where the token is looked up and how its text is read. The token file is expected next
 * to the cache directory, so the tests derive its path from the cache path, then rewrite that file
 * with different contents and read it back through the cache path. Unusable text yields no token
 * instead of an error.
 */
#include "hub/token_lookup.h"

#include <gtest/gtest.h>

#include <fstream>

#include "hub/fake_hub.h"
#include "hub/unicode_text.h"

namespace vesk::hub {
namespace {

TEST(TokenLookup, TokenFileSitsBesideTheCacheDirectory) {
  struct Case {
    const char* cache;
    const char* token;
  } cases[] = {
      {"/home/u/models", "/home/u/token"},
      {"/home/u/models/", "/home/u/token"},
      {".vesk_cache", "token"},
      {"a/b", "a/token"},
      {".", "token"},
      {"..", "token"},
      {"", "token"},
      {"/", "/token"},
  };
  for (const Case& c : cases) EXPECT_EQ(token_file_path(c.cache), c.token) << c.cache;
}

TEST(TokenLookup, ReadsAndTrimsTheToken) {
  fakes::TempFolder folder;
  std::string cache = folder.path() + "/cache";
  EXPECT_EQ(read_token(cache), std::nullopt);  // no file

  struct Case {
    std::string text;
    std::optional<std::string> token;
  } cases[] = {
      {"hf_abc\n", "hf_abc"},
      {"  \t hf_abc \r\n", "hf_abc"},
      {"\u00a0\u3000hf_abc\u2028", "hf_abc"},  // Unicode white space too
      {" \n\t ", std::nullopt},
      {"", std::nullopt},
      {"hf_\xff\xfe", std::nullopt},  // not UTF-8
      {"a b", "a b"},
  };
  for (const Case& c : cases) {
    // The temporary stream closes at the semicolon, so the text is written out before the read
    // that follows.
    std::ofstream(folder.path() + "/token", std::ios::binary | std::ios::trunc) << c.text;
    EXPECT_EQ(read_token(cache), c.token) << c.text;
  }
}

TEST(UnicodeText, TrimsUnicodeWhiteSpace) { EXPECT_EQ(trim_white_space("\u0085x y\u205f"), "x y"); }

}  // namespace
}  // namespace vesk::hub
