#include "hub/temp_file_name.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <random>

namespace vesk::hub {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Not std::random_device: see arc4random below.
std::uint32_t os_seed_word() {
  std::uint32_t word = 0;
  if (::getrandom(&word, sizeof word, 0) == sizeof word) return word;
  if (const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC); fd >= 0) {
    const bool read_all = ::read(fd, &word, sizeof word) == sizeof word;
    ::close(fd);
    if (read_all) return word;
  }
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<std::uint32_t>(ticks) ^ static_cast<std::uint32_t>(ticks >> 32) ^
         (static_cast<std::uint32_t>(::getpid()) << 16);
}

struct ThreadGenerator {
  std::mt19937 engine;
  pid_t owner = -1;

  std::uint32_t next() {
    // A forked child inherits the parent's state; reseed so that the two never
    // produce the same names.
    if (owner != ::getpid()) {
      std::seed_seq seed{os_seed_word(), os_seed_word(), os_seed_word(), os_seed_word(),
                         os_seed_word(), os_seed_word(), os_seed_word(), os_seed_word()};
      engine.seed(seed);
      owner = ::getpid();
    }
    return static_cast<std::uint32_t>(engine());
  }
};

}  // namespace

std::string temp_name_from(const std::function<std::uint32_t()>& next_u32) {
  std::string name;
  while (name.size() < TEMP_NAME_LENGTH) {
    std::uint32_t value = next_u32();
    if (value > 0xF7FFFFFFu) continue;
    name.push_back(ALPHABET[value >> 26]);
  }
  return name;
}

std::string random_temp_name() {
  thread_local ThreadGenerator generator;
  return temp_name_from([] { return generator.next(); });
}

}  // namespace vesk::hub

// The shipped module carries its own libstdc++ (linked statically), whose random_device refers to
// arc4random, a function the C library has only since version 2.36. This definition, hidden
// inside the module, satisfies that reference, so that the module loads with older C libraries
// (tools/check_symbols.sh checks the versions it needs). Nothing in vesk calls it.
extern "C" __attribute__((visibility("hidden"))) std::uint32_t arc4random() noexcept {
  return vesk::hub::os_seed_word();
}
