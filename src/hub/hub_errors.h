// HubError: every failure of the hub client, with the message it displays, and the
// constructors of its values with their display texts.
//
// Thread-safety: plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace vesk::hub {

enum class HubErrorKind {
  HeaderMissing,
  HeaderInvalid,
  RequestFailed,
  SizeUnparsable,
  FileSystem,
  InvalidName,  // a file name or revision from the caller that would leave the cache
  NotCached,    // offline, and the file is not in the cache
};

struct HubError {
  HubErrorKind kind;
  std::string message;  // the full display text, e.g. "Header etag is missing"
};

// "Header <name> is missing"
HubError header_missing(std::string_view name);
// "Header <name> is invalid"
HubError header_invalid(std::string_view name);
// "request error: <text>", where text is the HTTP client's error text.
HubError request_failed(std::string_view text);
// "Cannot parse int"
HubError size_unparsable();
// "I/O error <description> (os error <number>)" for an operating-system error, then
// ": <path>" naming the file or folder it happened to when `path` is not empty.
HubError file_system_error(std::error_code error, std::string_view path = {});
// The same for the current errno.
HubError file_system_error_from_errno(std::string_view path = {});
// "Invalid file name: <name>" or "Invalid revision: <revision>".
HubError invalid_file_name(std::string_view name);
HubError invalid_revision(std::string_view revision);
// "Invalid cache folder (it holds U+0000): <folder>", the zero bytes written \0; InvalidName.
HubError invalid_cache_folder(std::string_view folder);
// "File <name> is not cached and offline mode is on (HF_HUB_OFFLINE)", then the cache
// folder it was looked for in (`folder`, best made absolute) and how to fill it.
HubError not_cached_offline(std::string_view name, std::string_view folder);
// "Header <etag header> is invalid: <blob> holds <have> bytes, but <name> has <announced>
// (the etag names other content)": a cached blob that cannot be this file's.
HubError blob_size_mismatch(std::string_view etag_header, std::string_view blob, std::uint64_t have,
                            std::string_view name, std::uint64_t announced);

}  // namespace vesk::hub
