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

HubError file_system_error(std::error_code error, std::string_view path) {
  std::string message = "I/O error " + error.message();
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    message += " (os error " + std::to_string(error.value()) + ")";
  }
  if (!path.empty()) message += ": " + std::string(path);
  return {HubErrorKind::FileSystem, std::move(message)};
}

HubError file_system_error_from_errno(std::string_view path) {
  return file_system_error(std::error_code(errno, std::system_category()), path);
}

HubError invalid_file_name(std::string_view name) {
  return {HubErrorKind::InvalidName, "Invalid file name: " + std::string(name)};
}

HubError invalid_revision(std::string_view revision) {
  return {HubErrorKind::InvalidName, "Invalid revision: " + std::string(revision)};
}

HubError not_cached_offline(std::string_view name) {
  return {HubErrorKind::NotCached, "File " + std::string(name) + " is not cached and offline mode is on (HF_HUB_OFFLINE)"};
}

}  // namespace vesk::hub
