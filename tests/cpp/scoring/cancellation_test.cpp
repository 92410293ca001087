/*
 * Checks that cancelling a RunControl makes document and query embedding fail with "Cancelled" and
 * leaves the shared model giving the same vectors as before. One test cancels before the calls
 * start, the other cancels from a second thread while a long embedding is under way. Uncancelled
 * calls on the same model supply the vectors for comparison and, in the threaded test, the time
 * scale for its delay and its bound.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "model/run_control.h"
#include "model_helpers.h"
#include "scoring/document_embedding.h"
#include "scoring/query_embedding.h"

namespace vesk {
namespace {

using testing::entries;
using testing::tiny_model;
using Clock = std::chrono::steady_clock;

// Long texts of many lengths: one run over all of them takes long enough to be
// stopped in the middle.
std::vector<std::string> long_texts(size_t count) {
  const std::vector<std::string> words = {"cat", "dog", "wing", "flow", "running", "pressure", "mat", "sat"};
  std::vector<std::string> texts;
  for (size_t i = 0; i < count; ++i) {
    std::string text;
    // Lengths run from 40 to 99 words and repeat every 60 texts: text 0 has 40 words, text 59 has
    // 99, text 60 has 40 again. The step of 3 shares no factor with the 8 words, so any 8 words in
    // a row use the whole list.
    for (size_t w = 0; w < 40 + i % 60; ++w) text += words[(i * 7 + w * 3) % words.size()] + " ";
    texts.push_back(std::move(text));
  }
  return texts;
}

void expect_same(const std::vector<SparseEmbedding>& a, const std::vector<SparseEmbedding>& b) {
  // The sizes must agree before the loop indexes both lists with one counter. A failed ASSERT
  // leaves this helper only, and the calling test goes on.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(entries(a[i]), entries(b[i])) << i;
}

TEST(Cancellation, ACancelledControlStopsBothPathsAndTheModelStaysUsable) {
  const VeskModel& model = tiny_model();
  const std::vector<std::string> texts = {"cat sat", "the dog", "running wing"};
  RunControl control;
  control.cancel();
  control.cancel();  // idempotent
  EXPECT_TRUE(control.cancelled());
  auto documents = embed_documents(model, texts, &control);
  ASSERT_FALSE(documents.ok());
  EXPECT_EQ(documents.error().message, "Cancelled");
  // The control is still cancelled from above, so the query call has to fail without a further
  // cancel().
  auto queries = embed_queries(model, texts, &control);
  ASSERT_FALSE(queries.ok());
  EXPECT_EQ(queries.error().message, "Cancelled");

  // A control never cancelled changes nothing.
  RunControl idle;
  auto with_control = embed_documents(model, texts, &idle);
  auto without = embed_documents(model, texts);
  ASSERT_TRUE(with_control.ok() && without.ok());
  expect_same(*with_control, *without);
  auto queries_with = embed_queries(model, texts, &idle);
  auto queries_without = embed_queries(model, texts);
  ASSERT_TRUE(queries_with.ok() && queries_without.ok());
  expect_same(*queries_with, *queries_without);
}

// A cancel from another thread ends the call long before the work would be done,
// both inside one long run (the runtime's run is terminated) and between runs.
TEST(Cancellation, CancelFromAnotherThreadEndsALongEmbedPromptly) {
  const VeskModel& model = tiny_model();
  const std::vector<std::string> texts = long_texts(400);
  struct Case {
    const char* name;
    BatchLimits limits;
  };
  // With each limit at its type's maximum, no limit splits the 400 texts, so the cancel lands
  // inside a run; the default limits give the case with several runs.
  for (const Case& c : {Case{"one run", {UINT64_MAX, SIZE_MAX, SIZE_MAX}}, Case{"many runs", DEFAULT_BATCH_LIMITS}}) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    auto full = embed_documents_planned(model, texts, c.limits);
    const auto full_time = Clock::now() - start;
    ASSERT_TRUE(full.ok()) << full.error().message;

    RunControl control;
    // Written by the canceller thread and read here only after join(), which orders the two
    // accesses without a lock.
    Clock::time_point cancelled_at;
    std::thread canceller([&] {
      // The delay scales with the measured time: if the full call took 500 ms, the cancel comes
      // after about 50 ms, and the call must return within 250 ms of it.
      std::this_thread::sleep_for(full_time / 10);
      cancelled_at = Clock::now();
      control.cancel();
    });
    auto stopped = embed_documents_planned(model, texts, c.limits, &control);
    const auto returned_at = Clock::now();
    // The join has to come before the assertions: a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable calls std::terminate.
    canceller.join();
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().message, "Cancelled");
    EXPECT_LT(returned_at - cancelled_at, full_time / 2)
        << "cancel took " << std::chrono::duration<double, std::milli>(returned_at - cancelled_at).count()
        << " ms of a " << std::chrono::duration<double, std::milli>(full_time).count() << " ms call";

    // The same texts and limits as the first call, now after a stopped one: anything the cancelled
    // run left behind in the model would show as a different vector.
    auto again = embed_documents_planned(model, texts, c.limits);
    ASSERT_TRUE(again.ok()) << again.error().message;
    expect_same(*again, *full);
  }
}

}  // namespace
}  // namespace vesk
