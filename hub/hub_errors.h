// Constructors of HubError values with their display texts.
//
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "hub/hub_error.h"

namespace vesk::hub {

// "Header <name> is missing"
HubError header_missing(std::string_view name);
// "Header <name> is invalid"
HubError header_invalid(std::string_view name);
// "request error: <text>", where text is the HTTP client's error text.
HubError request_failed(std::string_view text);
// "Cannot parse int"
HubError size_unparsable();
// "I/O error <description> (os error <number>)" for an operating-system error.
HubError file_system_error(std::error_code error);
// The same for the current errno.
HubError file_system_error_from_errno();

}  // namespace vesk::hub
