// parallel_for: runs a function over the indices 0..count-1 on a few worker threads.
//
// Thread-safety: `f` is called concurrently for different indices; it must be safe
// to call so. Returns only when every index is done.
#pragma once

#include <cstddef>
#include <functional>

namespace vesk::tok {

// Uses at most `max_workers` threads (the calling thread included), fewer when the
// work is small; falls back to the calling thread alone if threads cannot start.
void parallel_for(size_t count, size_t max_workers, const std::function<void(size_t)>& f);

}  // namespace vesk::tok
