// FakeHub: a small HTTP/1.1 server on 127.0.0.1 (ephemeral port) for hub client tests.
// Answers each request from a scripted handler chosen by the request target and
// records every request it received. Each connection is served on its own thread and
// kept alive between requests unless the response ends it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::hub::fakes {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::string version;                                       // e.g. "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  // First header named `name` (case ignored).
  std::optional<std::string> header(const std::string& name) const;
};

// A meeting point for the connections that serve one response: each waits in
// arrive_and_wait until `count` have arrived, or `timeout` has passed, so that the
// requests are known to be in flight together.
class Gathering {
 public:
  explicit Gathering(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when all `count` arrived before the timeout.
  bool arrive_and_wait();
  bool complete() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable all_in_;
  int count_;
  int arrived_ = 0;
  std::chrono::milliseconds timeout_;
};

struct FakeResponse {
  enum class Ending {
    Complete,  // Content-Length = body size, connection kept
    Close,     // no Content-Length; the body ends when the connection closes
    Cut,       // Content-Length = declared_length, then the connection closes after the body
    Stall,     // Content-Length = declared_length, then nothing more until the server stops
    Trickle,   // Content-Length = body size, the body one byte every trickle_interval
  };
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Ending ending = Ending::Complete;
  std::size_t declared_length = 0;
  std::chrono::milliseconds trickle_interval{0};
  std::shared_ptr<Gathering> gather_before_body;  // when set, the body waits for the gathering
  std::string raw;                                // when set, sent verbatim instead of all of the above, then closed
};

using Handler = std::function<FakeResponse(const ReceivedRequest&)>;

// A Hub file: a ranged request gets the metadata answer (206, commit, etag and
// Content-Range of `content`), any other request the whole content.
Handler hub_file(std::string content, std::string commit, std::string etag);

class FakeHub {
 public:
  FakeHub();
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  int port() const { return port_; }
  // "http://<host>:<port>"
  std::string base(const std::string& host = "127.0.0.1") const;

  // Serves `target` (path and query exactly as sent) with `handler`; others get 404.
  void route(const std::string& target, Handler handler);
  void route(const std::string& target, FakeResponse response);

  std::vector<ReceivedRequest> requests() const;
  void clear_requests();

 private:
  void accept_loop();
  void serve(int fd);
  FakeResponse respond(const ReceivedRequest& request);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::map<std::string, Handler> routes_;
  std::vector<ReceivedRequest> requests_;
  std::vector<std::thread> workers_;
  std::vector<int> connections_;
};

// The content of the file at `path`, or nothing when it cannot be read.
std::optional<std::string> file_text(const std::string& path);

// Runs `command` with /bin/sh and returns its exit status.
int run_shell(const std::string& command);

// A fresh empty folder under the system temp folder, removed by the destructor.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vesk::hub::fakes
