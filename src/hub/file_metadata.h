// FileMetadata: what the Hub says about one file before it is downloaded, from a GET
// with "Range: bytes=0-0" whose body is not read.
//
// Thread-safety: the functions take the agents they use; see HttpAgent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hub/http_agent.h"
#include "hub/hub_errors.h"
#include "vesk/result.h"

namespace vesk::hub {

struct FileMetadata {
  std::string commit_id;    // "x-repo-commit", unchanged
  std::string etag;         // "x-linked-etag", else "etag", with every '"' removed
  std::string etag_header;  // which of the two supplied `etag`
  std::uint64_t size = 0;   // from "Content-Range"
};

// The total size in a "Content-Range" value: the text after its last "/" (or the
// whole value), an optional "+" and decimal digits that fit 64 bits; otherwise
// SizeUnparsable.
Result<std::uint64_t, HubError> parse_content_range_size(std::string_view value);

// Asks for the metadata of `url`. The first response (through `metadata_agent`,
// which follows nothing) gives etag and commit; when it is a 3xx its "Location"
// (resolved against `url` when relative; "Bad URL: Bad redirection" when it cannot be) is
// asked again through `download_agent`, with "Authorization" only if the location has
// the scheme, host and port of `url`, and that response gives the size.
Result<FileMetadata, HubError> fetch_metadata(HttpAgent& metadata_agent, HttpAgent& download_agent,
                                              const std::string& url, const std::vector<HttpHeader>& headers);

}  // namespace vesk::hub
