// Fuzz target: a Hub that answers with arbitrary bytes. The input is split at the
// first 0x01 byte: the part before it is sent verbatim to every ranged (metadata)
// request, the rest to every other request; each connection is closed after its reply.
// HubClient::fetch_file must fail cleanly or return a regular file inside the cache,
// and nothing may appear beside the cache folder.
//
// The server listens on 127.0.0.1 only. Inputs holding "//" are skipped, so that no
// "Location" can name another host; tools/fuzz.sh also runs this target in a network
// namespace of its own, where only loopback exists.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "hub/hub_client.h"

namespace {

std::mutex g_mutex;
std::string g_metadata_reply;
std::string g_download_reply;

bool has_range_header(const std::string& head) {
  std::string lower;
  for (char c : head) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  return lower.find("\r\nrange:") != std::string::npos;
}

void serve_one(int fd) {
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    char block[4096];
    const ssize_t n = ::recv(fd, block, sizeof block, 0);
    if (n <= 0) return;
    head.append(block, static_cast<size_t>(n));
  }
  std::string reply;
  {
    std::lock_guard lock(g_mutex);
    reply = has_range_header(head) ? g_metadata_reply : g_download_reply;
  }
  std::string_view out = reply;
  while (!out.empty()) {
    const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    out.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
}

struct Server {
  int port = 0;
  Server() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    port = ntohs(address.sin_port);
    std::thread([listener] {
      for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve_one(fd);
        ::close(fd);
      }
    }).detach();
  }
};

struct Folders {
  std::string parent;
  std::string cache;
  Folders() {
    char name[] = "/tmp/vesk_fuzz_hub_XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    parent = name;
    cache = parent + "/cache";
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server server;
  static Folders folders;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.find("//") != std::string_view::npos) return 0;
  const size_t split = input.find('\x01');
  {
    std::lock_guard lock(g_mutex);
    g_metadata_reply = std::string(input.substr(0, split));
    g_download_reply = split == std::string_view::npos ? std::string() : std::string(input.substr(split + 1));
  }

  auto client = vesk::hub::HubClient::create(
      folders.cache, false,
      {.endpoint = "http://127.0.0.1:" + std::to_string(server.port), .offline = false, .token = {}});
  auto path = client.fetch_file({"owner/name", "main"}, "file.txt");
  if (path) {
    struct stat info;
    if (!path->starts_with(folders.cache + "/") || ::stat(path->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      std::abort();
    }
  } else if (path.error().message.empty()) {
    std::abort();
  }
  for (const auto& entry : std::filesystem::directory_iterator(folders.parent)) {
    if (entry.path().filename() != "cache") std::abort();
  }
  std::filesystem::remove_all(folders.cache);
  return 0;
}
