// SteadyClock: where the hub client reads the time for its timeouts and the progress
// display for its rate. The real steady clock unless a test passes a hand-driven one.
//
// Thread-safety: the real clock is safe from any thread; an injected one must be as
// safe as the code that calls it (one request, one display).
#pragma once

#include <chrono>
#include <functional>

namespace vesk::hub {

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyClock = std::function<SteadyTime()>;

// std::chrono::steady_clock::now().
inline SteadyTime real_steady_now() { return std::chrono::steady_clock::now(); }

}  // namespace vesk::hub
