/*
 * Builds the hub client's error values, pairing each kind with its fixed display text.
 */
#include "hub/hub_errors.h"

#include <cerrno>

namespace vesk::hub {

HubError header_missing(std::string_view name) {
  return {HubErrorKind::HeaderMissing, "Header " + std::string(name) + " is missing"};
}

HubError header_invalid(std::string_view name) {
  return {HubErrorKind::HeaderInvalid, "Header " + std::string(name) + " is invalid"};
}

HubError request_failed(std::string_view text) {
  return {HubErrorKind::RequestFailed, "request error: " + std::string(text)};
}

HubError size_unparsable() { return {HubErrorKind::SizeUnparsable, "Cannot parse int"}; }

HubError file_system_error(std::error_code error) {
  std::string message = "I/O error " + error.message();
  // Only in these categories is the value an operating-system error number. On Linux, ENOENT gives
  // "I/O error No such file or directory (os error 2)".
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    message += " (os error " + std::to_string(error.value()) + ")";
  }
  return {HubErrorKind::FileSystem, std::move(message)};
}

// Call this straight after the failed call, since any library call in between, such as a close,
// may overwrite errno.
HubError file_system_error_from_errno() { return file_system_error(std::error_code(errno, std::system_category())); }

}  // namespace vesk::hub
