/*
 * Learns a file's etag, commit and size from response headers alone, with at most one redirect
 * hop. The first answer must carry the etag and the commit. If it is a 3xx, a second request to
 * its target supplies Content-Range; otherwise the first answer has to. A missing header or a
 * failed request ends the lookup with an error, so a partly filled FileMetadata is not returned.
 */
#include "hub/file_metadata.h"

#include <limits>

#include "base/ascii_case.h"
#include "hub/http_url.h"
#include "hub/hub_errors.h"

namespace vesk::hub {
namespace {

bool is_authorization(const HttpHeader& h) { return base::equal_ignoring_ascii_case(h.name, "authorization"); }

std::vector<HttpHeader> with_range(std::vector<HttpHeader> headers) {
  // Asks for one byte only; a server that honours it answers with the total after the slash, as in
  // "bytes 0-0/1234".
  headers.push_back({"Range", "bytes=0-0"});
  return headers;
}

}  // namespace

Result<std::uint64_t, HubError> parse_content_range_size(std::string_view value) {
  std::size_t slash = value.rfind('/');
  std::string_view digits = slash == std::string_view::npos ? value : value.substr(slash + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail_with(size_unparsable());
  std::uint64_t size = 0;
  constexpr std::uint64_t MAX_SIZE = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    if (c < '0' || c > '9') return fail_with(size_unparsable());
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, so the test itself cannot wrap: after
    // 1844674407370955161 a final 5 still fits, a final 6 does not.
    if (size > (MAX_SIZE - digit) / 10) return fail_with(size_unparsable());
    size = size * 10 + digit;
  }
  return size;
}

Result<FileMetadata, HubError> fetch_metadata(HttpAgent& metadata_agent, HttpAgent& download_agent,
                                              const std::string& url, const std::vector<HttpHeader>& headers) {
  auto first = metadata_agent.get_headers(url, with_range(headers));
  if (!first) return fail_with(request_failed(first.error().text));

  FileMetadata meta;
  if (auto linked = first->header("x-linked-etag")) {
    meta.etag = *linked;
    meta.etag_header = "x-linked-etag";
  } else if (auto etag = first->header("etag")) {
    meta.etag = *etag;
    meta.etag_header = "etag";
  } else {
    return fail_with(header_missing("etag"));
  }
  std::erase(meta.etag, '"');

  auto commit = first->header("x-repo-commit");
  if (!commit) return fail_with(header_missing("x-repo-commit"));
  meta.commit_id = *commit;

  // `first` is moved from here, so everything needed from it must have been copied into `meta` by
  // now.
  HttpResponse sized = std::move(first.value());
  if (sized.status >= 300 && sized.status <= 399) {
    auto location = sized.header("Location");
    if (!location) return fail_with(header_missing("Location"));
    // A relative Location ("/ok/...") is taken against the request's URL, as the download does.
    auto target = resolve_url(url, *location);
    if (!target) return fail_with(request_failed(url + ": Bad URL: Bad redirection: " + *location));
    std::vector<HttpHeader> second_headers = headers;
    if (!same_origin(*target, url)) std::erase_if(second_headers, is_authorization);
    auto second = download_agent.get_headers(*target, with_range(std::move(second_headers)));
    if (!second) return fail_with(request_failed(second.error().text));
    sized = std::move(second.value());
  }

  auto range = sized.header("Content-Range");
  if (!range) return fail_with(header_missing("Content-Range"));
  auto size = parse_content_range_size(*range);
  if (!size) return forward_error(size);
  meta.size = *size;
  return meta;
}

}  // namespace vesk::hub
