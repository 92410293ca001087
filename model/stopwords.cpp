/*
 * Reads a stopword file in fixed-size chunks and cuts it into lines, checking each line's UTF-8
 * before keeping it. A partial line is carried from one chunk to the next, so lines may be longer
 * than the buffer. The size bound is tested at opening and again while reading, and the first
 * failure discards the words collected so far.
 */
#include "model/stopwords.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "model/model_file.h"

namespace vesk {
namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only begin overlong forms, so two-byte sequences start at C2; those two,
    // stray continuation bytes and F5 to FF reach the final else.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // Only the second byte's range depends on the lead: E0 80 is overlong, ED A0 would begin a
      // surrogate, and F4 90 would pass U+10FFFF.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Must come before the reads at i + 1 and beyond, which would otherwise run past the end of a
    // cut-off sequence.
    if (n - i < len) return false;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lo || c1 > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      const auto ck = static_cast<unsigned char>(s[i + k]);
      if (ck < 0x80 || ck > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

std::string os_error(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

}  // namespace

Result<std::vector<std::string>> read_stopwords(const std::string& path) {
  auto file = open_regular_file(path);
  if (!file) {
    const FileError& error = file.error();
    // A zero os_error means the refusal came from no system call, so there is only the message to
    // report.
    if (error.os_error != 0) return fail(os_error("Failed to open stopword file", path, error.os_error));
    return fail("Failed to open stopword file " + path + ": " + error.message);
  }
  const std::string too_large =
      "Stopword file " + path + " is larger than " + describe_bytes(MAX_STOPWORDS_FILE_BYTES);
  if (file->size > MAX_STOPWORDS_FILE_BYTES) return fail(too_large);
  const FileDescriptor& fd = file->fd;
  uint64_t total = 0;

  std::vector<std::string> words;
  std::string line;
  size_t line_number = 0;
  auto take_line = [&](std::string text) -> Status {
    ++line_number;
    if (!valid_utf8(text)) {
      return fail("Stopword file " + path + " is not valid UTF-8 on line " + std::to_string(line_number));
    }
    words.push_back(std::move(text));
    return {};
  };

  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("Failed to read stopword file", path, errno));
    }
    if (got == 0) break;
    total += static_cast<uint64_t>(got);
    // The size seen at opening can be outdated if the file grows, so the bytes really read are
    // counted too.
    if (total > MAX_STOPWORDS_FILE_BYTES) return fail(too_large);
    std::string_view chunk(buffer, static_cast<size_t>(got));
    size_t start = 0;
    for (size_t lf = chunk.find('\n'); lf != std::string_view::npos; lf = chunk.find('\n', start)) {
      line.append(chunk.substr(start, lf - start));
      // The test is on the joined line, not the chunk, so a CR that ended the previous chunk is
      // still dropped when its LF opens this one.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (Status s = take_line(std::move(line)); !s) return fail_with(std::move(s).error());
      // The string was moved from, so it is cleared to give the next line a known empty start.
      line.clear();
      start = lf + 1;
    }
    line.append(chunk.substr(start));
  }
  // Text after the last LF is an entry too: "a\nb" gives "a" and "b", while "a\n" gives just "a".
  // With no LF to follow, a final CR stays.
  if (!line.empty()) {
    if (Status s = take_line(std::move(line)); !s) return fail_with(std::move(s).error());
  }
  return words;
}

}  // namespace vesk
