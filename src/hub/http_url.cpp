/*
 * Parses, resolves and compares URLs with libcurl's URL API, so that these answers agree with how
 * libcurl itself reads a URL. Input is percent-encoded first, because text from a Location header
 * may hold raw spaces or non-ASCII bytes. Each call builds its own handle and frees it on return.
 */
#include "hub/http_url.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "base/ascii_case.h"

namespace vesk::hub {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// An absent part and a failed query both give an empty string; the text libcurl allocates is
// copied and released here.
std::string get_part(CURLU* u, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

// Sets `url` on `u` (resolving it against what `u` holds already).
CURLUcode set_url(CURLU* u, std::string_view url) {
  std::string text = encode_url_characters(url);
  // Accepts schemes libcurl cannot transfer, so the caller can refuse them with its own message.
  return curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
}

}  // namespace

void ensure_curl_initialised() {
  // Global setup must happen once, even when several threads make their first call together.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string encode_url_characters(std::string_view url) {
  static constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (unsigned char c : url) {
    // "%" counts as plain, so existing escapes survive: "a b%2F" becomes "a%20b%2F".
    bool plain =
        c > 0x20 && c < 0x7F && std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX_DIGITS[c >> 4]);
      out.push_back(HEX_DIGITS[c & 15]);
    }
  }
  return out;
}

Result<UrlParts, std::string> parse_url(std::string_view url) {
  ensure_curl_initialised();
  UrlHandle u(curl_url());
  if (!u) return fail_with(std::string("out of memory"));
  if (CURLUcode rc = set_url(u.get(), url); rc != CURLUE_OK) return fail_with(std::string(curl_url_strerror(rc)));
  UrlParts parts{base::to_ascii_lower(get_part(u.get(), CURLUPART_SCHEME, 0)),
                 base::to_ascii_lower(get_part(u.get(), CURLUPART_HOST, 0)),
                 get_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  return parts;
}

Result<std::string, std::string> resolve_url(std::string_view base, std::string_view location) {
  ensure_curl_initialised();
  UrlHandle u(curl_url());
  if (!u) return fail_with(std::string("out of memory"));
  if (CURLUcode rc = set_url(u.get(), base); rc != CURLUE_OK) return fail_with(std::string(curl_url_strerror(rc)));
  // Setting a relative URL on a handle that already holds one resolves it against that one; an
  // absolute URL replaces it.
  if (CURLUcode rc = set_url(u.get(), location); rc != CURLUE_OK) {
    return fail_with(std::string(curl_url_strerror(rc)));
  }
  std::string out = get_part(u.get(), CURLUPART_URL, 0);
  if (out.empty()) return fail_with(std::string("cannot build URL"));
  return out;
}

bool same_origin(std::string_view a, std::string_view b) {
  auto x = parse_url(a);
  auto y = parse_url(b);
  // A URL that does not parse shares an origin with nothing, so credentials are withheld in doubt.
  return x && y && x->scheme == y->scheme && x->host == y->host && x->port == y->port;
}

}  // namespace vesk::hub
