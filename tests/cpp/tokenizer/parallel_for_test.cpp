#include "tokenizer/parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/processor_count.h"

namespace vesk::tok {
namespace {

using namespace std::chrono_literals;

// The pool has helpers only when the process may use several processors.
bool several_processors() { return base::usable_processors() >= 2; }

// Waits (at most 5 s) until `flag` is set.
void wait_for(const std::atomic<bool>& flag) {
  for (auto end = std::chrono::steady_clock::now() + 5s; !flag && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(1ms);
  }
}

TEST(ParallelFor, VisitsEveryIndexOnce) {
  for (size_t workers : {1, 4}) {
    std::vector<std::atomic<int>> visits(1000);
    EXPECT_TRUE(parallel_for(visits.size(), workers, [&](size_t i) { ++visits[i]; }).ok());
    for (const auto& v : visits) ASSERT_EQ(v, 1);
  }
  EXPECT_TRUE(parallel_for(0, 4, [](size_t) { FAIL(); }).ok());
}

// A task that throws on a helper thread comes back as the call's error, after every
// task that started has returned; the pool serves the next call as before.
TEST(ParallelFor, ExceptionOnAHelperBecomesTheError) {
  if (!several_processors()) GTEST_SKIP() << "one processor: no helper threads";
  struct Case {
    std::function<void()> raise;
    const char* message;
  } cases[] = {
      {[] { throw std::bad_alloc(); }, "Out of memory"},
      {[] { throw std::runtime_error("tokenizer state broken"); }, "tokenizer state broken"},
      {[] { throw 7; }, "A worker task failed"},
  };
  for (const Case& c : cases) {
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> helper_threw{false};
    std::atomic<int> started{0}, finished{0}, thrown{0};
    Status status = parallel_for(200, 4, [&](size_t) {
      ++started;
      if (std::this_thread::get_id() != caller) {
        ++thrown;
        helper_threw = true;
        c.raise();
      }
      wait_for(helper_threw);
      ++finished;
    });
    ASSERT_FALSE(status.ok()) << c.message;
    EXPECT_EQ(status.error().message, c.message);
    EXPECT_GE(thrown, 1);
    EXPECT_EQ(started, finished + thrown);

    std::atomic<int> visited{0};
    EXPECT_TRUE(parallel_for(200, 4, [&](size_t) { ++visited; }).ok());
    EXPECT_EQ(visited, 200);
  }
}

// When the calling thread's task throws, the call still waits for the helpers' tasks,
// which use the caller's state, before it returns.
TEST(ParallelFor, ExceptionOnTheCallerWaitsForHelpers) {
  if (!several_processors()) GTEST_SKIP() << "one processor: no helper threads";
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> helper_started{false};
  std::atomic<int> started{0}, finished{0};
  Status status = parallel_for(200, 4, [&](size_t) {
    ++started;
    if (std::this_thread::get_id() == caller) {
      wait_for(helper_started);
      throw std::runtime_error("caller failed");
    }
    helper_started = true;
    std::this_thread::sleep_for(20ms);
    ++finished;
  });
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "caller failed");
  EXPECT_EQ(started, finished + 1);
  EXPECT_LT(started, 200);
}

}  // namespace
}  // namespace vesk::tok
