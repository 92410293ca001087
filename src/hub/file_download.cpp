/*
 * Streams an HTTP body into a new temporary file and returns its path only when exactly the
 * expected number of bytes has arrived. The sink writes each chunk and records in captured
 * variables why it stopped; the checks after the request read those first. Once the file is open,
 * each return closes the descriptor, and success also sets the final mode.
 */
#include "hub/file_download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "hub/hub_errors.h"

namespace vesk::hub {
namespace {

std::string size_mismatch_text(const std::string& url, std::uint64_t received, std::uint64_t expected, bool more) {
  return url + ": Network Error: received " + (more ? "at least " : "") + std::to_string(received) +
         " bytes, expected " + std::to_string(expected) + " bytes";
}

}  // namespace

Result<std::string, HubError> download_to_temp(HttpAgent& agent, const ModelCache& cache, const std::string& url,
                                               const std::vector<HttpHeader>& headers, std::uint64_t expected_size,
                                               ProgressDisplay* display) {
  auto created = cache.create_temp_file();
  if (!created) return forward_error(std::move(created));
  const std::string temp = std::move(created->path);
  const int fd = created->fd;

  std::uint64_t received = 0;
  int write_errno = 0;
  bool too_long = false;
  BodySink sink = [&](const char* data, std::size_t size) {
    // Subtracting cannot wrap, since received stays at or below expected_size until a chunk is
    // refused. With 100 expected and 90 received, a chunk of 20 exceeds the 10 left and is
    // reported as at least 110.
    if (size > expected_size - received) {
      received += size;
      too_long = true;
      return false;
    }
    std::size_t done = 0;
    while (done < size) {
      // write may take only part of the chunk, so the loop goes on from `done`.
      ssize_t n = ::write(fd, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        write_errno = errno;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    received += size;
    if (display != nullptr) display->advance(size);
    return true;
  };

  auto response = agent.get(url, headers, sink);
  // Checked before the response, so the sink's own reason is reported whatever the agent made of
  // the refused chunk.
  if (write_errno != 0) {
    ::close(fd);
    return fail_with(file_system_error(std::error_code(write_errno, std::system_category()), temp));
  }
  if (too_long) {
    ::close(fd);
    return fail_with(request_failed(size_mismatch_text(url, received, expected_size, true)));
  }
  if (!response) {
    ::close(fd);
    return fail_with(request_failed(response.error().text));
  }
  if (received != expected_size) {
    ::close(fd);
    return fail_with(request_failed(size_mismatch_text(url, received, expected_size, false)));
  }
  if (display != nullptr) display->finish();
  // Private while it was written; a finished file gets the mode of every cache file.
  if (::fchmod(fd, cache_file_mode()) != 0) {
    // Built before close, which may overwrite errno.
    auto failure = file_system_error_from_errno(temp);
    ::close(fd);
    return fail_with(std::move(failure));
  }
  // close can report a delayed write error, so the path is returned only after it succeeds.
  if (::close(fd) != 0) return fail_with(file_system_error_from_errno(temp));
  return temp;
}

}  // namespace vesk::hub
