// available_processors: the number of logical processors this process may run on.
//
// Thread-safety: reads the operating system only; safe from any thread.
#pragma once

#include <string>

#include "vesk/result.h"

namespace vesk {

// The CPU affinity set's size, lowered to the control group's CPU quota (cgroup v2
// cpu.max or v1 cfs quota / period, rounded down, at least 1); the online processor
// count when the affinity set cannot be read.
Result<int> available_processors();
// Same, with the cgroup files looked up under `cgroup_root` (normally
// "/sys/fs/cgroup") and /proc/self/cgroup read from `proc_self_cgroup` (tests).
Result<int> available_processors(const std::string& cgroup_root, const std::string& proc_self_cgroup);

}  // namespace vesk
