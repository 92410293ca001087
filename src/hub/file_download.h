// Streaming one file's body into a new temporary file of the cache.
//
// Thread-safety: as HttpAgent (one thread per agent).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hub/http_agent.h"
#include "hub/hub_errors.h"
#include "hub/model_cache.h"
#include "hub/progress_display.h"
#include "vesk/result.h"

namespace vesk::hub {

// Creates a temporary file in `cache` (private while written), GETs `url` through
// `agent` and writes the body to it block by block, advancing `display` (if any)
// after each block. The body must be exactly `expected_size` bytes: a longer or
// shorter one fails with RequestFailed, so that a cut transfer never becomes a content
// file. On success finishes the display, gives the file the cache's file mode and
// returns its path; on failure the file stays where it is (file system errors name it).
Result<std::string, HubError> download_to_temp(HttpAgent& agent, const ModelCache& cache, const std::string& url,
                                               const std::vector<HttpHeader>& headers, std::uint64_t expected_size,
                                               ProgressDisplay* display);

}  // namespace vesk::hub
