#include "tokenizer/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/processor_count.h"

namespace vesk::tok {
namespace {

struct Job {
  Job(const std::function<void(size_t)>* task, size_t n) : f(task), count(n) {}

  const std::function<void(size_t)>* f;
  size_t count;
  std::atomic<size_t> next{0};
  size_t helpers_wanted = 0;  // guarded by the pool's mutex
  size_t helpers_active = 0;  // guarded by the pool's mutex
  std::atomic<bool> failed{false};
  std::exception_ptr failure;  // the first exception; written once, by whoever set `failed`

  // Never throws: the first exception is kept and ends the handing out of indices.
  void work() noexcept {
    try {
      for (size_t i;
           !failed.load(std::memory_order_relaxed) && (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
        (*f)(i);
      }
    } catch (...) {
      if (!failed.exchange(true)) failure = std::current_exception();
    }
  }
};

// The text of a task's exception; allocates nothing for std::bad_alloc.
Status failure_status(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return fail("Out of memory");
  } catch (const std::exception& e) {
    try {
      return fail(e.what());
    } catch (...) {
      return fail("Out of memory");
    }
  } catch (...) {
    return fail("A worker task failed");
  }
}

class WorkerPool {
 public:
  static WorkerPool& instance() {
    static WorkerPool pool(base::usable_processors() - 1);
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

  // Runs `job` here and on helpers; on the calling thread alone when the job cannot
  // be listed (out of memory).
  void run(Job& job) {
    try {
      std::lock_guard lock(mutex_);
      jobs_.push_back(&job);
    } catch (const std::bad_alloc&) {
      job.work();
      return;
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
      if (job->helpers_wanted > 0 && !job->failed.load(std::memory_order_relaxed) &&
          job->next.load(std::memory_order_relaxed) < job->count) {
        return job;
      }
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

Status parallel_for(size_t count, size_t max_workers, const std::function<void(size_t)>& f) {
  Job job(&f, count);
  if (max_workers > 1 && count > 1) {
    WorkerPool& pool = WorkerPool::instance();
    job.helpers_wanted = std::min({max_workers, count, pool.size() + 1}) - 1;
  }
  if (job.helpers_wanted == 0) {
    job.work();
  } else {
    WorkerPool::instance().run(job);
  }
  if (job.failed.load()) return failure_status(job.failure);
  return {};
}

}  // namespace vesk::tok
