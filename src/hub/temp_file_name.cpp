#include "hub/temp_file_name.h"

#include <sys/random.h>
#include <unistd.h>

#include <random>

namespace vesk::hub {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::uint32_t os_seed_word() {
  std::uint32_t word = 0;
  if (::getrandom(&word, sizeof word, 0) == sizeof word) return word;
  return std::random_device{}();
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
