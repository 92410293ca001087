/*
 * Opens regular files through an owning descriptor and reads them whole under a byte limit.
 * read_whole_file relies on open_regular_file for the type check and initial size, then enforces
 * the limit again on what it reads.
 */
#include "base/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vesk::base {
namespace {

Failure<FileError> os_failure(int error) { return fail_with(FileError{std::generic_category().message(error), error}); }

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first, or it would leak; the source is then set to -1
    // so its destructor does not close the one taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Result<RegularFile, FileError> open_regular_file(const std::string& path) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer. It changes nothing
  // for reading a regular file.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return os_failure(errno);
  struct stat info {};
  // Asks about the open descriptor rather than the path, so the answer holds for the very file
  // that will be read even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) return os_failure(errno);
  if (S_ISDIR(info.st_mode)) return os_failure(EISDIR);
  if (!S_ISREG(info.st_mode)) return fail_with(FileError{"Not a regular file", 0});
  return RegularFile{std::move(fd), static_cast<uint64_t>(info.st_size)};
}

Result<std::string> read_whole_file(const std::string& path, uint64_t max_bytes) {
  auto file = open_regular_file(path);
  if (!file) return fail(file.error().message + ": " + path);
  const std::string too_large = "File is larger than " + describe_bytes(max_bytes) + ": " + path;
  if (file->size > max_bytes) return fail(too_large);
  std::string bytes;
  bytes.reserve(static_cast<size_t>(file->size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(file->fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      return fail(std::generic_category().message(errno) + ": " + path);
    }
    if (n == 0) break;
    // bytes.size() never exceeds max_bytes, so the subtraction cannot wrap. With a limit of 100
    // and 90 bytes held, a read of 11 fails.
    if (static_cast<uint64_t>(n) > max_bytes - bytes.size()) return fail(too_large);
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

std::string describe_bytes(uint64_t bytes) {
  // A larger unit is used only when it divides evenly: 1048576 gives "1 MiB", but 1536 gives "1536
  // bytes".
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace vesk::base
