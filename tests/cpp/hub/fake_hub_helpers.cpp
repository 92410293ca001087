/*
 * Runs the scripted server and the small helpers behind the hub client tests. An acceptor thread
 * polls the listening socket and starts one worker per connection; the worker cuts request heads
 * out of its buffer, asks respond() for the scripted answer and sends it the way its ending
 * demands. Routes, recorded requests, workers and open connections are shared under mutex_, and
 * stopping_ ends the loops. The destructor relies on order: flag, acceptor, connections, then
 * workers.
 */
#include "hub/fake_hub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vesk::hub::fakes {
namespace {

bool equal_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter because std::tolower is undefined for negative values, which a plain char
    // can hold.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool send_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // One call may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer that has
    // closed into an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

}  // namespace

std::optional<std::string> ReceivedRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (equal_ignoring_case(n, name)) return v;
  }
  return std::nullopt;
}

Handler hub_file(std::string content, std::string commit, std::string etag) {
  return [content, commit, etag](const ReceivedRequest& request) {
    FakeResponse r;
    r.headers = {{"x-repo-commit", commit}, {"etag", "\"" + etag + "\""}};
    // The value of Range is not looked at. For 20 bytes of content the answer is the first byte
    // with "bytes 0-0/20"; empty content gives an empty body, since substr(0, 1) accepts that.
    if (request.header("Range")) {
      r.status = 206;
      r.headers.push_back({"Content-Range", "bytes 0-0/" + std::to_string(content.size())});
      r.body = content.substr(0, 1);
    } else {
      r.body = content;
    }
    return r;
  };
}

FakeHub::FakeHub() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  address.sin_port = 0;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0) {
    throw std::runtime_error("fake hub: cannot listen on 127.0.0.1");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, because accept_loop needs the listener to be ready.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHub::~FakeHub() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // Once the acceptor is gone, no connection or worker can be added behind the destructor's back.
  acceptor_.join();
  ::close(listener_);
  // The workers are joined without the lock: each takes mutex_ at its end to remove its
  // connection, so joining under it would deadlock. Shutting the sockets down first wakes those
  // blocked in recv.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string FakeHub::base(const std::string& host) const { return "http://" + host + ":" + std::to_string(port_); }

void FakeHub::route(const std::string& target, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[target] = std::move(handler);
}

void FakeHub::route(const std::string& target, FakeResponse response) {
  route(target, [response](const ReceivedRequest&) { return response; });
}

std::vector<ReceivedRequest> FakeHub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeHub::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void FakeHub::accept_loop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // The 100 ms limit brings the loop back to stopping_ even when nobody connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      break;
    }
    connections_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

FakeResponse FakeHub::respond(const ReceivedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the lookup, so requests answered with 404 are listed too.
    requests_.push_back(request);
    auto it = routes_.find(request.target);
    // The handler is copied here and called after the lock is released, so a slow one does not
    // hold up other connections.
    if (it != routes_.end()) handler = it->second;
  }
  if (!handler) {
    FakeResponse missing;
    missing.status = 404;
    missing.body = "Entry not found";
    return missing;
  }
  return handler(request);
}

void FakeHub::serve(int fd) {
  std::string buffer;
  bool open = true;
  while (open && !stopping_) {
    std::size_t end;
    // Reads until the blank line that ends a head. Bytes beyond it stay in the buffer as the start
    // of the next request; a request body is not expected.
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      char block[4096];
      ssize_t n = ::recv(fd, block, sizeof block, 0);
      if (n <= 0) {
        open = false;
        break;
      }
      buffer.append(block, static_cast<std::size_t>(n));
    }
    if (!open) break;
    std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);

    ReceivedRequest request;
    std::size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    std::size_t s1 = line.find(' ');
    std::size_t s2 = line.find(' ', s1 + 1);
    request.method = line.substr(0, s1);
    // For "GET /f HTTP/1.1" s1 is 3 and s2 is 6, so the target is the 2 characters from position
    // 4.
    request.target = line.substr(s1 + 1, s2 - s1 - 1);
    request.version = s2 == std::string::npos ? "" : line.substr(s2 + 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string h = head.substr(pos, next - pos);
      std::size_t colon = h.find(':');
      if (colon != std::string::npos) {
        std::size_t v = h.find_first_not_of(' ', colon + 1);
        request.headers.emplace_back(h.substr(0, colon), v == std::string::npos ? "" : h.substr(v));
      }
      pos = next + 2;
    }

    FakeResponse r = respond(request);
    if (!r.raw.empty()) {
      send_all(fd, r.raw);
      break;
    }
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    for (const auto& [n, v] : r.headers) out += n + ": " + v + "\r\n";
    using Ending = FakeResponse::Ending;
    switch (r.ending) {
      case Ending::Complete:
      case Ending::Trickle:
        out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
        break;
      case Ending::Close:
        out += "Connection: close\r\n";
        break;
      case Ending::Cut:
      case Ending::Stall:
        out += "Content-Length: " + std::to_string(r.declared_length) + "\r\n";
        break;
    }
    out += "\r\n";
    if (!send_all(fd, out)) break;
    // The head is already sent, so the client waits inside the response. After a timeout the body
    // goes out all the same; tests ask complete() whether everyone came.
    if (r.gather_before_body) r.gather_before_body->arrive_and_wait();
    if (r.ending == Ending::Trickle) {
      bool sent = true;
      for (std::size_t i = 0; sent && i < r.body.size() && !stopping_; ++i) {
        sent = send_all(fd, r.body.substr(i, 1));
        std::this_thread::sleep_for(r.trickle_interval);
      }
      if (!sent || stopping_) break;
      continue;
    }
    if (request.method != "HEAD" && !send_all(fd, r.body)) break;
    // Leaving the loop closes the connection, which ends a Close body and breaks a Cut one short
    // of its declared length.
    if (r.ending == Ending::Close || r.ending == Ending::Cut) break;
    if (r.ending == Ending::Stall) {
      while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      break;
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  std::lock_guard lock(mutex_);
  // Removal and close share one lock, so the destructor cannot shut down a descriptor number that
  // has since been reused.
  std::erase(connections_, fd);
  ::close(fd);
}

Gathering::Gathering(int count, std::chrono::milliseconds timeout) : count_(count), timeout_(timeout) {}

bool Gathering::arrive_and_wait() {
  std::unique_lock lock(mutex_);
  ++arrived_;
  all_in_.notify_all();
  // The result is the condition itself, so spurious wake-ups do not count. The counter never goes
  // down: connections arriving after the last expected one pass at once.
  return all_in_.wait_for(lock, timeout_, [&] { return arrived_ >= count_; });
}

bool Gathering::complete() const {
  std::lock_guard lock(mutex_);
  return arrived_ >= count_;
}

std::optional<std::string> file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int run_shell(const std::string& command) { return std::system(command.c_str()); }

TempFolder::TempFolder() {
  // mkdtemp replaces the six X characters in place, so the string then holds the real folder name.
  std::string pattern = (std::filesystem::temp_directory_path() / "vesk-hub-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // With an error code, a failed removal is ignored instead of being thrown out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace vesk::hub::fakes
