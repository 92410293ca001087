// Fuzz target: response header lines (split at LF) through parse_header_line and the
// header lookup, and every value through the Content-Range size parser. Checks the
// contracts: names are HTTP tokens, looked-up values are trimmed printable text, and
// a parsed size is the decimal number the value ends in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hub/file_metadata.h"
#include "hub/http_response.h"

namespace {

void check_size(std::string_view value) {
  auto size = vesk::hub::parse_content_range_size(value);
  std::string_view digits = value.substr(value.rfind('/') == std::string_view::npos ? 0 : value.rfind('/') + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (!size) {
    if (size.error().kind != vesk::hub::HubErrorKind::SizeUnparsable) std::abort();
    return;
  }
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (std::to_string(*size) != digits) std::abort();
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  vesk::hub::HttpResponse response;
  check_size(rest);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest.remove_prefix(line.size());
    auto header = vesk::hub::parse_header_line(line);
    if (!header) continue;
    if (header->name.empty() || header->name.find_first_of(":\r\n \t") != std::string::npos) std::abort();
    check_size(header->value);
    response.headers.push_back(std::move(*header));
  }
  for (const auto& h : response.headers) {
    auto value = response.header(h.name);
    if (!value) continue;
    if (!value->empty() && (is_space(value->front()) || is_space(value->back()))) std::abort();
    for (unsigned char c : *value) {
      if (c != '\t' && (c < 0x20 || c > 0x7E)) std::abort();
    }
  }
  for (const char* name : {"Content-Range", "etag", "x-linked-etag", "x-repo-commit", "Location"}) {
    if (auto value = response.header(name)) check_size(*value);
  }
  return 0;
}
