/*
 * Parses raw header lines and looks headers up by name. Parsing checks the name but keeps the
 * value as it came; trimming and checking the value wait until `header` is asked for it, so an odd
 * value in an unrelated header does no harm.
 */
#include "hub/http_response.h"

#include <cctype>

#include "base/ascii_case.h"

namespace vesk::hub {
namespace {

bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string_view trim_http_space(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (!base::equal_ignoring_ascii_case(h.name, name)) continue;
    std::string_view value = trim_http_space(h.value);
    for (unsigned char c : value) {
      // Ends the search: a later header of the same name is not tried, even if its value is
      // acceptable.
      if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    }
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<HttpHeader> parse_header_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view name = line.substr(0, colon);
  // A space is not a token character, so "Name : x" is refused.
  for (unsigned char c : name) {
    if (!is_token_char(c)) return std::nullopt;
  }
  return HttpHeader{std::string(name), std::string(line.substr(colon + 1))};
}

}  // namespace vesk::hub
