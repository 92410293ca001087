// The number of threads of this process, read from /proc/self/task.
#pragma once

namespace vesk::support {

// -1 when /proc/self/task cannot be read.
int thread_count();

}  // namespace vesk::support
