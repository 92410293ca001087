/*
 * Reads a regular file in 8192-byte chunks and splits it into lines, each checked as UTF-8 and
 * added to the result in file order. A line that crosses chunks is gathered in `line` until its LF
 * arrives. The first failure returns an error, so no partial list is handed out.
 */
#include "model/stopwords.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/utf8_check.h"
#include "base/whole_file.h"

namespace vesk {
namespace {

std::string os_error(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

}  // namespace

Result<std::vector<std::string>> read_stopwords(const std::string& path) {
  auto file = base::open_regular_file(path);
  if (!file) {
    const base::FileError& error = file.error();
    if (error.os_error != 0) return fail(os_error("Failed to open stopword file", path, error.os_error));
    return fail("Failed to open stopword file " + path + ": " + error.message);
  }
  const std::string too_large =
      "Stopword file " + path + " is larger than " + base::describe_bytes(MAX_STOPWORDS_FILE_BYTES);
  // The reported size gives an early refusal; the running total in the read loop catches a file
  // that grows or yields more than it reported.
  if (file->size > MAX_STOPWORDS_FILE_BYTES) return fail(too_large);
  const base::FileDescriptor& fd = file->fd;
  uint64_t total = 0;

  std::vector<std::string> words;
  std::string line;
  size_t line_number = 0;
  auto take_line = [&](std::string text) -> Status {
    ++line_number;
    if (!base::is_valid_utf8(text)) {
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
    if (total > MAX_STOPWORDS_FILE_BYTES) return fail(too_large);
    std::string_view chunk(buffer, static_cast<size_t>(got));
    size_t start = 0;
    for (size_t lf = chunk.find('\n'); lf != std::string_view::npos; lf = chunk.find('\n', start)) {
      line.append(chunk.substr(start, lf - start));
      // The CR is tested on the joined line, so a CR ending one chunk and an LF opening the next
      // are still removed together.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (Status s = take_line(std::move(line)); !s) return forward_error(std::move(s));
      // A moved-from string has unspecified contents, so it is emptied before the next line is
      // gathered.
      line.clear();
      start = lf + 1;
    }
    line.append(chunk.substr(start));
  }
  if (!line.empty()) {
    if (Status s = take_line(std::move(line)); !s) return forward_error(std::move(s));
  }
  return words;
}

}  // namespace vesk
