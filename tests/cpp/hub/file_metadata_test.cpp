/*
 * Checks the pieces that turn a Hub answer into file metadata: the size in Content-Range, the
 * download URL and the header lookup. They are called directly on literal input, with no server.
 */
#include "hub/file_metadata.h"

#include <gtest/gtest.h>

#include "hub/file_url.h"
#include "hub/http_response.h"

namespace vesk::hub {
namespace {

TEST(ContentRange, SizeIsTheNumberAfterTheLastSlash) {
  // 18446744073709551615 is the largest 64-bit value; one more is refused instead of wrapping to
  // 0. Without a slash the whole text is the number, and a leading plus is accepted.
  struct Case {
    const char* value;
    std::optional<std::uint64_t> size;
  } cases[] = {
      {"bytes 0-0/1234", 1234},
      {"1234", 1234},
      {"+1234", 1234},
      {"bytes 0-0/18446744073709551615", UINT64_MAX},
      {"bytes 0-0/18446744073709551616", std::nullopt},
      {"bytes 0-0/*", std::nullopt},
      {"bytes 0-0/", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"bytes 0-0/12 ", std::nullopt},
      {"bytes 0-0/-1", std::nullopt},
      {"bytes 0-0/0x10", std::nullopt},
  };
  for (const Case& c : cases) {
    auto size = parse_content_range_size(c.value);
    if (c.size) {
      ASSERT_TRUE(size) << c.value;
      EXPECT_EQ(*size, *c.size) << c.value;
    } else {
      ASSERT_FALSE(size) << c.value;
      EXPECT_EQ(size.error().kind, HubErrorKind::SizeUnparsable);
      EXPECT_EQ(size.error().message, "Cannot parse int");
    }
  }
}

TEST(FileUrl, FillsTheTemplate) {
  struct Case {
    HubRepo repo;
    const char* filename;
    const char* url;
  } cases[] = {
      {{"Talvix/wordscore_encoder", "main"},
       "model.onnx",
       "https://h.example/Talvix/wordscore_encoder/resolve/main/model.onnx"},
      {{"a/b", "refs/pr/1"}, "onnx/model.onnx", "https://h.example/a/b/resolve/refs%2Fpr%2F1/onnx/model.onnx"},
      {{"a/b", "v1"}, "x y.txt", "https://h.example/a/b/resolve/v1/x y.txt"},
      {{"a/b", "main"}, "{revision}", "https://h.example/a/b/resolve/main/{revision}"},
  };
  // The revision is escaped into one path segment, while slashes and spaces of the file name stay
  // as they are. The file named {revision} shows that inserted text is not expanded again.
  for (const Case& c : cases) EXPECT_EQ(file_url("https://h.example", c.repo, c.filename), c.url);
}

TEST(HttpResponseHeaders, FirstOccurrenceCaseIgnoredValueTrimmed) {
  HttpResponse r;
  for (const char* line : {"ETag:  \"abc\" \r\n", "etag: second\r\n", "X-Bad: caf\xc3\xa9\r\n", "X-Tab: a\tb\r\n",
                           "X-Control: a\x01\r\n", "Empty:\r\n"}) {
    auto h = parse_header_line(line);
    ASSERT_TRUE(h) << line;
    r.headers.push_back(*h);
  }
  EXPECT_EQ(r.header("etag"), "\"abc\"");
  // A value with non-ASCII bytes or control characters counts as absent although its line parsed;
  // a tab is allowed.
  EXPECT_EQ(r.header("x-bad"), std::nullopt);
  EXPECT_EQ(r.header("x-tab"), "a\tb");
  EXPECT_EQ(r.header("x-control"), std::nullopt);
  // A header without a value is present and empty, which differs from a missing one.
  EXPECT_EQ(r.header("empty"), "");
  EXPECT_EQ(r.header("missing"), std::nullopt);
  EXPECT_FALSE(parse_header_line("no colon here\r\n"));
  EXPECT_FALSE(parse_header_line(": no name\r\n"));
  EXPECT_FALSE(parse_header_line("bad name: x\r\n"));
}

}  // namespace
}  // namespace vesk::hub
