// parallel_for: runs a function over the indices 0..count-1 on the calling thread
// and, when asked for, on helpers from a process-wide pool of worker threads. The
// pool starts on first use with one thread less than the processors this process
// may use, and lives until the process ends.
//
// Thread-safety: may be called from several threads at once; `f` is called
// concurrently for different indices and must be safe to call so. Returns only
// when every call of `f` that started has returned.
#pragma once

#include <cstddef>
#include <functional>

#include "vesk/result.h"

namespace vesk::tok {

// Uses at most `max_workers` threads, the calling thread included. When `f` throws,
// on whichever thread, no further index is started and the call fails with the
// exception's text ("Out of memory" for std::bad_alloc); the exception itself stays
// inside.
Status parallel_for(size_t count, size_t max_workers, const std::function<void(size_t)>& f);

}  // namespace vesk::tok
