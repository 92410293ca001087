/*
 * Performs GET requests over a reused libcurl handle and follows redirects itself. `request` loops
 * over `perform`, one exchange per hop, until a response is final or something fails. During an
 * exchange libcurl calls on_header, on_body and on_progress, which share one Transfer: header
 * lines are collected first, then the body is passed on or dropped, while progress calls watch for
 * stalls. A callback that gives up sets a flag before stopping, and transport_failure reads those
 * flags to turn libcurl's general code into a specific text.
 */
#include "hub/http_agent.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/ascii_case.h"
#include "hub/http_url.h"
#include "hub/root_certificates.h"

namespace vesk::hub {
namespace {

bool is_followed_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim_http_space(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  // The collected lines still carry their line ending, so CR and LF are trimmed as well.
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  return v;
}

// More than one Content-Length value (in repeated headers or a comma list) that are
// not all the same leaves the body's length ambiguous.
bool has_conflicting_content_length(const std::vector<std::string>& lines) {
  // Views into `lines`, which must not change while this runs.
  std::optional<std::string_view> first;
  for (const std::string& line : lines) {
    auto colon = line.find(':');
    if (colon == std::string::npos ||
        !base::equal_ignoring_ascii_case(std::string_view(line).substr(0, colon), "Content-Length")) {
      continue;
    }
    std::string_view values = std::string_view(line).substr(colon + 1);
    // Compares each list item with the first one as text: "5, 5" passes, "5, 6" conflicts, and so
    // do "5" and "05".
    for (;;) {
      std::size_t comma = values.find(',');
      std::string_view value = trim_http_space(values.substr(0, comma));
      if (!first) {
        first = value;
      } else if (value != *first) {
        return true;
      }
      if (comma == std::string_view::npos) break;
      values.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Whole seconds are shortened: 60000 ms reads "60 s", 1500 ms reads "1500 ms".
std::string describe_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// State shared with libcurl's callbacks during one request.
struct Transfer {
  CURL* curl = nullptr;
  bool follow_redirects = false;
  // Borrowed from the caller of `perform`; it may point to an empty function.
  const BodySink* sink = nullptr;

  std::vector<std::string> header_lines;  // of the latest response only
  bool status_line_seen = false;
  bool headers_only = false;      // stop once the final response's headers are in
  bool headers_complete = false;  // the blank line after a final (not 1xx) response's headers
  std::size_t header_bytes = 0;   // of every response of this request, interim ones included
  bool header_overflow = false;
  bool conflicting_length = false;
  // Settled at the first body block and put back to Undecided by every status line.
  enum class Body { Undecided, Deliver, Discard } body = Body::Undecided;
  bool sink_stopped = false;

  std::chrono::milliseconds stall_timeout{0};
  const SteadyClock* clock = nullptr;
  // Moved forward by all three callbacks; the stall timeout counts from here.
  SteadyTime last_activity;
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  bool stalled = false;

  // The rate is checked once per sample interval; from the first check that finds it below
  // the floor, the average since then must climb back above it within the stall timeout.
  std::uint64_t low_speed_floor = 0;
  std::chrono::milliseconds sample_interval{0};
  SteadyTime sample_time;
  std::uint64_t sample_bytes = 0;
  // Set while the transfer is on probation for being slow; slow_since_bytes is the total at that
  // moment.
  std::optional<SteadyTime> slow_since;
  std::uint64_t slow_since_bytes = 0;
  bool too_slow = false;

  // Bytes per second from `bytes` at `since` to `total` now, against the floor.
  bool below_floor(std::uint64_t total, std::uint64_t bytes, SteadyTime since, SteadyTime now) const {
    // Multiplies instead of dividing to stay in integers: 500 bytes in 1000 ms against a floor of
    // 1024 compares 500000 with 1024000, which is below. With no whole millisecond elapsed there
    // is no rate to judge, so the answer is false. `total` must not be less than `bytes`, as the
    // subtraction is unsigned.
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
    return elapsed > 0 && (total - bytes) * 1000 < low_speed_floor * static_cast<std::uint64_t>(elapsed);
  }

  // Skips malformed lines without complaint, as it only serves the body decision; `perform`
  // rejects them once the transfer is over.
  HttpResponse response_so_far() const {
    HttpResponse r;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    for (const std::string& line : header_lines) {
      if (auto h = parse_header_line(line)) r.headers.push_back(std::move(*h));
    }
    return r;
  }

  // Keeps the sink from seeing the body of an error or of a redirect that `request` is about to
  // follow. A 3xx that will not be followed, for lack of a Location or by the agent's setting, is
  // delivered like any other body.
  void decide_body() {
    HttpResponse r = response_so_far();
    bool redirect = follow_redirects && is_followed_status(r.status) && r.header("Location").has_value();
    body = (sink != nullptr && *sink && r.status < 400 && !redirect) ? Body::Deliver : Body::Discard;
  }
};

// Called by libcurl once per header line, with the status line and the closing blank line
// included.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t length = size * count;
  std::string_view line(data, length);
  t->last_activity = (*t->clock)();
  t->header_bytes += length;
  if (t->header_bytes > MAX_HEADER_BYTES) {
    t->header_overflow = true;
    return 0;  // any count other than `length` stops the transfer
  }
  // A new status line starts a new response, for instance the final one after a "100 Continue", so
  // lines of the interim one are dropped. header_bytes is kept, which bounds all of them together.
  if (line.starts_with("HTTP/")) {
    t->header_lines.clear();
    t->status_line_seen = true;
    t->body = Transfer::Body::Undecided;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // The blank line that ends a 1xx response is passed over, since the real response is still to
    // come.
    if (status >= 200) {
      t->headers_complete = true;
      if (has_conflicting_content_length(t->header_lines)) {
        t->conflicting_length = true;
        return 0;
      }
      // Ends the transfer on purpose; libcurl reports a write error, which `perform` turns back
      // into success.
      if (t->headers_only) return 0;
    }
  } else {
    t->header_lines.emplace_back(line);
  }
  return length;
}

// A discarded block still counts as consumed, so the transfer runs to its end instead of failing.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t length = size * count;
  t->last_activity = (*t->clock)();
  if (t->body == Transfer::Body::Undecided) t->decide_body();
  if (t->body == Transfer::Body::Deliver && length > 0 && !(*t->sink)(data, length)) {
    t->sink_stopped = true;
    return 0;  // any count other than `length` stops the transfer
  }
  return length;
}

// Called by libcurl regularly, even when no data moves, which is what lets a silent transfer be
// noticed. A nonzero return aborts it with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  SteadyTime now = (*t->clock)();
  if (down != t->last_down || up != t->last_up) {
    t->last_down = down;
    t->last_up = up;
    t->last_activity = now;
  }
  if (now - t->last_activity > t->stall_timeout) {
    t->stalled = true;
    return 1;
  }
  // libcurl's download count covers the body only, so the header bytes are added.
  const std::uint64_t total = static_cast<std::uint64_t>(down) + static_cast<std::uint64_t>(up) + t->header_bytes;
  if (now - t->sample_time >= t->sample_interval) {
    // Probation is judged on the average since it began, not on the last sample. With a floor of
    // 1024, 6000 bytes after 5000 ms compare 6000000 with 5120000 and end it, whereas one fast
    // second after a long slow stretch may not.
    if (t->slow_since) {
      if (!t->below_floor(total, t->slow_since_bytes, *t->slow_since, now)) t->slow_since.reset();
    } else if (t->below_floor(total, t->sample_bytes, t->sample_time, now)) {
      // From now, not from the sample's start: a transfer that stops altogether is told
      // apart by the no-data check, which then always comes first.
      t->slow_since = now;
      t->slow_since_bytes = total;
    }
    // The next sample starts here whether or not this one was slow.
    t->sample_time = now;
    t->sample_bytes = total;
  }
  // Runs on every call, after the sample check, so a transfer that has just recovered is not
  // failed.
  if (t->slow_since && now - *t->slow_since > t->stall_timeout) {
    t->too_slow = true;
    return 1;
  }
  return 0;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Holds the libcurl handle and, through it, the idle connections. libcurl is given the address of
// error_buffer, so an Impl must stay where it is; moving an HttpAgent moves only the pointer to
// it.
struct HttpAgent::Impl {
  CURL* curl = nullptr;
  bool follow_redirects = false;
  HttpAgentOptions options;
  char error_buffer[CURL_ERROR_SIZE] = {};

  ~Impl() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }

  // One request, no redirect followed.
  Result<HttpResponse, HttpFailure> perform(const std::string& url, const std::vector<HttpHeader>& headers,
                                            const BodySink& sink, bool headers_only);
  Result<HttpResponse, HttpFailure> request(const std::string& url, const std::vector<HttpHeader>& headers,
                                            const BodySink& sink, bool headers_only);
  HttpFailure transport_failure(const std::string& url, const std::string& host, CURLcode code,
                                const Transfer& t) const;
};

// A handle that could not be created stays null here and is reported by the first request, as a
// constructor has no result to return.
HttpAgent::HttpAgent(bool follow_redirects, HttpAgentOptions options) : impl_(std::make_unique<Impl>()) {
  ensure_curl_initialised();
  impl_->curl = curl_easy_init();
  impl_->follow_redirects = follow_redirects;
  impl_->options = std::move(options);
}

// Defaulted in this file because unique_ptr needs the complete Impl to destroy it. A moved-from
// agent holds no Impl and must not be used for requests until it is assigned again.
HttpAgent::HttpAgent(HttpAgent&&) noexcept = default;
HttpAgent& HttpAgent::operator=(HttpAgent&&) noexcept = default;
HttpAgent::~HttpAgent() = default;

// The header flags are tested before `code`, because a stop by on_header reaches this point as a
// plain write error.
HttpFailure HttpAgent::Impl::transport_failure(const std::string& url, const std::string& host, CURLcode code,
                                               const Transfer& t) const {
  // The buffer holds the more exact message when libcurl wrote one; `perform` empties it before
  // each transfer, so no older text shows up.
  std::string detail = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
  auto at = [&](std::string_view kind, const std::string& message) {
    return HttpFailure{url + ": " + std::string(kind) + ": " + message};
  };
  if (t.header_overflow) {
    return at("Bad Header", "header section longer than " + std::to_string(MAX_HEADER_BYTES) + " bytes");
  }
  if (t.conflicting_length) return at("Bad Header", "conflicting Content-Length values");
  switch (code) {
    case CURLE_OUT_OF_MEMORY:
      // libcurl refuses a single header line above its own limit this way.
      if (t.status_line_seen && !t.headers_complete) {
        return at("Bad Header", "header section longer than " + std::to_string(MAX_HEADER_BYTES) + " bytes");
      }
      return at("Network Error", detail);
    case CURLE_URL_MALFORMAT:
      return HttpFailure{"Bad URL: failed to parse URL: " + detail};
    case CURLE_COULDNT_RESOLVE_HOST:
      return at("Dns Failed", "No ip address for " + host);
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:  // only the connect step has a deadline
      return at("Connection Failed", detail);
    case CURLE_UNSUPPORTED_PROTOCOL:  // the scheme was checked: this is a reply without a status line
    case CURLE_WEIRD_SERVER_REPLY:
      // Tells a reply that never looked like HTTP from one that went wrong after its status line.
      return at(t.status_line_seen ? "Bad Header" : "Bad Status", detail);
    case CURLE_ABORTED_BY_CALLBACK:
      if (t.stalled) return at("Network Error", "no data received for " + describe_duration(options.stall_timeout));
      if (t.too_slow) {
        return at("Network Error", "slower than " + std::to_string(options.low_speed_floor) + " bytes/s for " +
                                       describe_duration(options.stall_timeout));
      }
      return at("Network Error", detail);
    case CURLE_WRITE_ERROR:
      // The only failure marked as stopped by the sink, so that callers can tell their own refusal
      // from a network fault.
      if (t.sink_stopped) return HttpFailure{url + ": response body not accepted", true};
      return at("Network Error", detail);
    default:
      return at("Network Error", detail);
  }
}

// Runs one exchange and returns whatever status came back; judging 3xx and 4xx is left to
// `request`. Checks that need no network come first.
Result<HttpResponse, HttpFailure> HttpAgent::Impl::perform(const std::string& url,
                                                           const std::vector<HttpHeader>& headers, const BodySink& sink,
                                                           bool headers_only) {
  auto parts = parse_url(url);
  if (!parts) return fail_with(HttpFailure{"Bad URL: failed to parse URL: " + parts.error()});
  if (parts->scheme != "http" && parts->scheme != "https") return fail_with(HttpFailure{url + ": Unknown Scheme"});
  if (curl == nullptr) return fail_with(HttpFailure{url + ": Network Error: cannot create a transfer"});

  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const HttpHeader& h : headers) {
    std::string line = h.name + ": " + h.value;
    // On failure this returns null and leaves the old list alone, still owned by `list`. On
    // success it returns the head, which is the same pointer once the list is not empty, so
    // ownership is released before the reset; otherwise the reset would free the list it is given.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return fail_with(HttpFailure{url + ": Network Error: out of memory"});
    (void)list.release();
    list.reset(next);
  }

  // Lives on this stack frame while libcurl holds its address, so it must outlast
  // curl_easy_perform.
  Transfer t;
  t.curl = curl;
  t.follow_redirects = follow_redirects;
  t.sink = &sink;
  t.headers_only = headers_only;
  t.stall_timeout = options.stall_timeout;
  t.clock = &options.clock;
  t.last_activity = options.clock();
  t.low_speed_floor = options.low_speed_floor;
  // A tenth of the stall timeout, within 1 ms to 1 s: 60 s gives 6 s, cut to 1 s, while 500 ms
  // gives 50 ms.
  t.sample_interval =
      std::clamp(options.stall_timeout / 10, std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
  t.sample_time = t.last_activity;

  // Only the request uses the encoded form; error texts and response.url keep the URL as given.
  std::string sent_url = encode_url_characters(url);
  std::string_view pem =
      options.trusted_roots.empty() ? root_certificates_pem() : std::string_view(options.trusted_roots);
  // NOCOPY makes libcurl read the PEM text in place, so it has to stay valid until the transfer
  // ends.
  curl_blob trusted{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};

  // Clears every option, so all of those below must be set again for each request.
  curl_easy_reset(curl);  // keeps the connection cache
  error_buffer[0] = '\0';
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_URL, sent_url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are left to `request`, which drops Authorization and counts the hops.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
  // Body bytes reach the sink as sent, without any content decoding by libcurl.
  curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // An empty string, unlike an unset option, also overrides the proxy environment variables.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(CONNECT_TIMEOUT.count()));
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 100L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Removes libcurl's built-in CA file and directory, leaving the blob below as the source of
  // roots.
  curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &trusted);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default; without this line neither stall check would run.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

  CURLcode code = curl_easy_perform(curl);
  // The list is freed on return, so the handle, which lives on, must not keep pointing to it.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  // Stopping after the headers ends the transfer as a write error; that is the success.
  const bool stopped_after_headers = headers_only && t.headers_complete && !t.conflicting_length && !t.header_overflow;
  if (code == CURLE_WRITE_ERROR && stopped_after_headers) code = CURLE_OK;
  if (code != CURLE_OK) return fail_with(transport_failure(url, parts->host, code, t));
  // Reached when libcurl is satisfied although no final response's blank line was seen.
  if (!t.headers_complete) {
    return fail_with(HttpFailure{
        url + (t.status_line_seen ? ": Bad Header: the header section did not end" : ": Bad Status: no status line")});
  }

  HttpResponse response;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  response.url = url;
  for (const std::string& line : t.header_lines) {
    auto h = parse_header_line(line);
    if (!h) return fail_with(HttpFailure{url + ": Bad Header: malformed header line"});
    response.headers.push_back(std::move(*h));
  }
  return response;
}

Result<HttpResponse, HttpFailure> HttpAgent::get(const std::string& url, const std::vector<HttpHeader>& headers,
                                                 const BodySink& sink) {
  return impl_->request(url, headers, sink, false);
}

Result<HttpResponse, HttpFailure> HttpAgent::get_headers(const std::string& url,
                                                         const std::vector<HttpHeader>& headers) {
  // With the empty sink a body block would be discarded, should one arrive at all.
  return impl_->request(url, headers, BodySink{}, true);
}

Result<HttpResponse, HttpFailure> HttpAgent::Impl::request(const std::string& url,
                                                           const std::vector<HttpHeader>& headers, const BodySink& sink,
                                                           bool headers_only) {
  // A copy, since following a redirect removes entries from it.
  std::vector<HttpHeader> current_headers = headers;
  std::string current = url;
  int redirects = 0;
  for (;;) {
    auto result = perform(current, current_headers, sink, headers_only);
    if (!result) return result;
    // Refers into `result`, so the fields filled in below are part of what is returned.
    HttpResponse& response = result.value();
    std::optional<std::string> location = response.header("Location");
    if (follow_redirects && is_followed_status(response.status) && location) {
      // With MAX_REDIRECTS at 5, four redirects are followed and the fifth one fails here.
      if (redirects + 1 >= MAX_REDIRECTS) {
        return fail_with(HttpFailure{current + ": Too Many Redirects: reached max redirects (" +
                                     std::to_string(MAX_REDIRECTS) + ")"});
      }
      auto next = resolve_url(current, *location);
      if (!next) return fail_with(HttpFailure{current + ": Bad URL: Bad redirection: " + *location});
      ++redirects;
      // Done for every hop, even to the same host, and lasting: later hops do not get the header
      // back.
      std::erase_if(current_headers,
                    [](const HttpHeader& h) { return base::equal_ignoring_ascii_case(h.name, "Authorization"); });
      current = std::move(next.value());
      continue;
    }
    response.first_url = url;
    response.redirects = redirects;
    if (response.status >= 400) {
      std::string text = current + ": status code " + std::to_string(response.status);
      if (redirects > 0) text += " (redirected from " + url + ")";
      return fail_with(HttpFailure{std::move(text)});
    }
    return result;
  }
}

}  // namespace vesk::hub
