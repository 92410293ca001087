// URL handling for the HTTP agent, on libcurl's URL parser.
//
// Thread-safety: pure functions; safe from any thread once curl is initialised
// (ensure_curl_initialised()).
#pragma once

#include <string>
#include <string_view>

#include "vesk/result.h"

namespace vesk::hub {

// Initialises libcurl for the whole process, once, whichever thread gets here first.
void ensure_curl_initialised();

// `url` with every byte that may not appear in a URL (controls, space, non-ASCII,
// and " < > \ ^ ` { | }) written as %XX; everything else, "%" included, unchanged.
std::string encode_url_characters(std::string_view url);

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case
  std::string port;    // explicit or the scheme's default
};

// The parts of an absolute URL, or the parser's reason for rejecting it.
Result<UrlParts, std::string> parse_url(std::string_view url);

// `location` resolved against the absolute URL `base` (it may itself be absolute),
// or the parser's reason for rejecting it.
Result<std::string, std::string> resolve_url(std::string_view base, std::string_view location);

// True when both URLs parse and have the same scheme, host and port.
bool same_origin(std::string_view a, std::string_view b);

}  // namespace vesk::hub
