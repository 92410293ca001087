// This process's resident memory as Linux reports it, for the benches that measure peaks.
//
// Thread-safety: reads and writes /proc/self; call from one thread at a time.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace vesk::bench {

// VmRSS or VmHWM (the `key`, with its colon) of this process, in MiB; 0 where the system has none.
inline double status_mib(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + std::string(key).size(), nullptr) / 1024.0;
  }
  return 0;
}

// Starts a new peak (VmHWM) from the present resident size.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace vesk::bench
