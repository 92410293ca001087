// HttpResponse: the status line and headers of one HTTP response, and the header
// lookup rules the hub protocol relies on.
//
// Thread-safety: plain value type.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::hub {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpResponse {
  long status = 0;
  std::string url;        // the URL that gave this response
  std::string first_url;  // the URL first requested
  int redirects = 0;      // redirects followed to get here
  std::vector<HttpHeader> headers;

  // The first header named `name` (ASCII case ignored), its value trimmed of spaces
  // and tabs; nothing when absent or when the value holds a byte other than tab and
  // printable ASCII.
  std::optional<std::string> header(std::string_view name) const;
};

// Splits a raw header line ("Name: value\r\n") into name and untrimmed value; nothing
// when the line has no ":" or the name is empty or not an HTTP token.
std::optional<HttpHeader> parse_header_line(std::string_view line);

}  // namespace vesk::hub
