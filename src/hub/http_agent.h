// HttpAgent: HTTP/1.1 GET requests over libcurl, with redirects followed by our own
// rules rather than libcurl's.
//
// Every agent: no proxy (proxy variables ignored), 30 s to connect, no compression,
// TLS verified against the compiled-in root set only, and a stall timeout: no byte
// received for STALL_TIMEOUT, or a rate that stays below LOW_SPEED_FLOOR for that long
// (measured from the first check that finds it below), fails the transfer. An agent that follows redirects
// takes 301, 302, 303, 307 and 308 with a "Location" (resolved against the current
// URL) as a new GET without "Authorization"; the fifth redirect response in a row
// fails with "Too Many Redirects". Responses with status 400 or above are failures.
// A response is refused ("Bad Header") when its header section exceeds MAX_HEADER_BYTES
// (interim responses counted), does not end with its blank line, or carries differing
// Content-Length values. Idle connections are kept in the agent for reuse.
//
// Thread-safety: an agent is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hub/http_response.h"
#include "hub/steady_clock.h"
#include "vesk/result.h"

namespace vesk::hub {

inline constexpr std::chrono::milliseconds STALL_TIMEOUT = std::chrono::seconds(60);
// Bytes per second (headers and body, both ways) below which a transfer counts as stalled.
inline constexpr std::uint64_t LOW_SPEED_FLOOR = 1024;
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT = std::chrono::seconds(30);
inline constexpr int MAX_REDIRECTS = 5;
// Far above what the Hub or a CDN sends (a few KiB, signed redirect URLs included).
inline constexpr std::size_t MAX_HEADER_BYTES = 64 * 1024;

// What an agent may differ in; the defaults are those of the shipped client.
struct HttpAgentOptions {
  std::chrono::milliseconds stall_timeout = STALL_TIMEOUT;
  std::uint64_t low_speed_floor = LOW_SPEED_FLOOR;
  // PEM text of the trusted roots; empty: the compiled-in set. Lets tests reach a
  // loopback server with a local authority.
  std::string trusted_roots;
  // The time the stall timeout is measured in.
  SteadyClock clock = real_steady_now;
};

// Receives the body of the final response in blocks; returning false stops the
// transfer (the agent then fails with `stopped_by_body_sink` set).
using BodySink = std::function<bool(const char* data, std::size_t size)>;

struct HttpFailure {
  std::string text;  // the client error text, e.g. "http://h/x: status code 404"
  bool stopped_by_body_sink = false;
};

class HttpAgent {
 public:
  // follow_redirects false: every 3xx response is returned like any other.
  explicit HttpAgent(bool follow_redirects, HttpAgentOptions options = {});
  HttpAgent(HttpAgent&&) noexcept;
  HttpAgent& operator=(HttpAgent&&) noexcept;
  ~HttpAgent();

  // GET `url` with `headers` (sent in the given order after Host and Accept). The
  // body of the final response goes to `sink` (discarded when `sink` is empty); the
  // bodies of followed redirects and of error responses are discarded.
  Result<HttpResponse, HttpFailure> get(const std::string& url, const std::vector<HttpHeader>& headers,
                                        const BodySink& sink = {});

  // The same GET, but every response ends once its headers are in: no body is read
  // (the connection is then closed rather than kept), so a slow, endless or cut body
  // does not matter.
  Result<HttpResponse, HttpFailure> get_headers(const std::string& url, const std::vector<HttpHeader>& headers);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::hub
