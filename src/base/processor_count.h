// available_processors: the number of logical processors this process may run on.
// The one place that counts them: thread counts and worker pools all ask here.
//
// Thread-safety: reads the operating system only; safe from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "vesk/result.h"

namespace vesk::base {

// The CPU affinity set's size, lowered to the control group's CPU quota (cgroup v2
// cpu.max or v1 cfs quota / period, rounded down, at least 1); the online processor
// count when the affinity set cannot be read.
Result<int> available_processors();
// Same, with the cgroup files looked up under `cgroup_root` (normally
// "/sys/fs/cgroup") and /proc/self/cgroup read from `proc_self_cgroup`.
Result<int> available_processors(const std::string& cgroup_root, const std::string& proc_self_cgroup);

// available_processors() as first asked in this process, 1 when it failed: for sizing
// worker pools and splitting work, where a count is needed and an error has no one to
// go to.
size_t usable_processors();

}  // namespace vesk::base
