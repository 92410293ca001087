/*
 * Builds the HubError values of the hub client, pairing a kind that code can test with a finished
 * text for display. The functions copy their arguments into the message, so a value outlives the
 * views it was made from.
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

HubError file_system_error(std::error_code error, std::string_view path) {
  std::string message = "I/O error " + error.message();
  // Only these two categories carry operating-system numbers, so the number is left out for
  // others. ENOENT on Linux with path "a/b" gives "I/O error No such file or directory (os error
  // 2): a/b".
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    message += " (os error " + std::to_string(error.value()) + ")";
  }
  if (!path.empty()) message += ": " + std::string(path);
  return {HubErrorKind::FileSystem, std::move(message)};
}

HubError file_system_error_from_errno(std::string_view path) {
  // errno is read here, so call this straight after the failed call, before anything else can
  // change it.
  return file_system_error(std::error_code(errno, std::system_category()), path);
}

HubError invalid_file_name(std::string_view name) {
  return {HubErrorKind::InvalidName, "Invalid file name: " + std::string(name)};
}

HubError invalid_revision(std::string_view revision) {
  return {HubErrorKind::InvalidName, "Invalid revision: " + std::string(revision)};
}

HubError invalid_cache_folder(std::string_view folder) {
  std::string shown;
  for (char c : folder) {
    if (c == '\0') {
      // Writes a backslash and a "0", so the message stays whole where it is later handled as a C
      // string.
      shown += "\\0";
    } else {
      shown.push_back(c);
    }
  }
  return {HubErrorKind::InvalidName, "Invalid cache folder (it holds U+0000): " + shown};
}

HubError not_cached_offline(std::string_view name, std::string_view folder) {
  std::string where(folder);
  return {HubErrorKind::NotCached,
          "File " + std::string(name) + " is not cached and offline mode is on (HF_HUB_OFFLINE): " +
              "the cache folder " + where + " has no copy; install the model there with " +
              "'vesk model install <folder> --cache-dir " + where + "', or unset HF_HUB_OFFLINE to download it"};
}

HubError blob_size_mismatch(std::string_view etag_header, std::string_view blob, std::uint64_t have,
                            std::string_view name, std::uint64_t announced) {
  // Shares its kind with header_invalid, so code that tests only the kind cannot tell the two
  // apart; the text carries both sizes.
  return {HubErrorKind::HeaderInvalid, "Header " + std::string(etag_header) + " is invalid: " + std::string(blob) +
                                           " holds " + std::to_string(have) + " bytes, but " + std::string(name) +
                                           " has " + std::to_string(announced) + " (the etag names other content)"};
}

}  // namespace vesk::hub
