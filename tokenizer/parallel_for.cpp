#include "tokenizer/parallel_for.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vesk::tok {
namespace {

// Processors this process may run on, at most hardware_concurrency(); at least 1.
size_t usable_processors() {
  size_t n = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = std::min<size_t>(n, std::max(1, CPU_COUNT(&set)));
  return n;
}

struct Job {
  const std::function<void(size_t)>* f;
  size_t count;
  std::atomic<size_t> next{0};
  size_t helpers_wanted;      // guarded by the pool's mutex
  size_t helpers_active = 0;  // guarded by the pool's mutex

  void work() {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) (*f)(i);
  }
};

class WorkerPool {
 public:
  static WorkerPool& instance() {
    static WorkerPool pool(usable_processors() - 1);
    return pool;
  }

  ~WorkerPool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  size_t size() const { return threads_.size(); }

  void run(Job& job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(&job);
    }
    wake_.notify_all();
    job.work();
    std::unique_lock lock(mutex_);
    // No helper joins once the job is off the list; wait for those that did.
    jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
    done_.wait(lock, [&] { return job.helpers_active == 0; });
  }

 private:
  explicit WorkerPool(size_t threads) {
    try {
      for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
    } catch (...) {
      // Fewer helpers than hoped for; the ones that started serve.
    }
  }

  Job* open_job() {
    for (Job* job : jobs_) {
      if (job->helpers_wanted > 0 && job->next.load(std::memory_order_relaxed) < job->count) return job;
    }
    return nullptr;
  }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      Job* job = nullptr;
      // `next` moves without the lock, so the job found here is the one taken.
      wake_.wait(lock, [&] { return stop_ || (job = open_job()) != nullptr; });
      if (stop_) return;
      --job->helpers_wanted;
      ++job->helpers_active;
      lock.unlock();
      job->work();
      lock.lock();
      if (--job->helpers_active == 0) done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<Job*> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

void parallel_for(size_t count, size_t max_workers, const std::function<void(size_t)>& f) {
  Job job{&f, count, {0}, 0};
  if (max_workers <= 1 || count <= 1) {
    job.work();
    return;
  }
  WorkerPool& pool = WorkerPool::instance();
  job.helpers_wanted = std::min({max_workers, count, pool.size() + 1}) - 1;
  if (job.helpers_wanted == 0) {
    job.work();
    return;
  }
  pool.run(job);
}

}  // namespace vesk::tok
