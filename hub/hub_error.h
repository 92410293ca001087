// HubError: every failure of the hub client, with the message it displays.
#pragma once

#include <string>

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

}  // namespace vesk::hub
