#include "tokenizer/parallel_for.h"

#include <atomic>
#include <thread>
#include <vector>

namespace vesk::tok {

void parallel_for(size_t count, size_t max_workers, const std::function<void(size_t)>& f) {
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) f(i);
  };
  std::vector<std::thread> threads;
  if (max_workers > 1 && count > 1) {
    const size_t extra = std::min(max_workers, count) - 1;
    try {
      threads.reserve(extra);
      for (size_t k = 0; k < extra; ++k) threads.emplace_back(work);
    } catch (...) {
      // Fewer threads than asked for: the ones that started and this one share the work.
    }
  }
  work();
  for (auto& t : threads) t.join();
}

}  // namespace vesk::tok
