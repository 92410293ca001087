// Opening and reading files whole without trusting what stands at their paths:
// anything but a regular file (a folder, a FIFO, a device, a socket) fails at once,
// without blocking on it, and a file is never read past a bound.
//
// Thread-safety: plain functions over the file system; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "vesk/result.h"

namespace vesk::base {

// Owns an open file descriptor; -1 when empty.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();
  int get() const { return fd_; }

 private:
  int fd_;
};

struct RegularFile {
  FileDescriptor fd;
  uint64_t size = 0;  // when opened
};

// Why a file could not be opened, without its path: the operating system's text
// ("Is a directory") with its number, or "Not a regular file" with number 0.
struct FileError {
  std::string message;
  int os_error = 0;
};

// Opens `path` (links followed) for reading when it is a regular file.
Result<RegularFile, FileError> open_regular_file(const std::string& path);

// The whole content of the regular file at `path`, at most `max_bytes` of it. Fails
// as open_regular_file does, or when the file holds more than `max_bytes` (also when
// it grows past them while read), with the reason followed by ": " and the path
// ("Is a directory: <path>", "File is larger than 16 MiB: <path>").
Result<std::string> read_whole_file(const std::string& path, uint64_t max_bytes);

// "16 MiB", "512 KiB" or "100 bytes": a bound as messages give it.
std::string describe_bytes(uint64_t bytes);

}  // namespace vesk::base
