// Fuzz target: arbitrary bytes as stopwords.txt. read_stopwords must give exactly the
// lines of the file (split at LF, a CR before the LF dropped with it, no empty entry
// after a final LF), and fail exactly when a line is not valid UTF-8.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "model/stopwords.h"
#include "tokenizer/utf8.h"

namespace {

const std::string& file_path() {
  static const std::string path = "/dev/shm/vesk_fuzz_stopwords_" + std::to_string(::getpid());
  return path;
}

void write_file(std::string_view bytes) {
  const int fd = ::open(file_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) std::abort();
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> expected;
  bool valid = true;
  for (size_t start = 0; start < bytes.size();) {
    const size_t lf = bytes.find('\n', start);
    std::string_view line = bytes.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    valid = valid && vesk::tok::utf8::is_valid(line);
    expected.emplace_back(line);
    start = lf == std::string_view::npos ? bytes.size() : lf + 1;
  }

  write_file(bytes);
  auto words = vesk::read_stopwords(file_path());
  if (words.ok() != valid) std::abort();
  if (words && *words != expected) std::abort();
  return 0;
}
