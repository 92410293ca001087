/*
 * Drives a progress display whose output goes into a pipe and checks the text it writes. A test
 * drains the pipe after a step, so it sees just what that step drew. Where timing matters, a clock
 * moved by hand replaces the real one, which makes the draw limit, the rate and the remaining time
 * exact.
 */
#include "hub/progress_display.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace vesk::hub {
namespace {

// Collects what a display writes into a pipe.
class Capture {
 public:
  Capture() {
    int fds[2];
    // Without O_NONBLOCK the read in drain would wait forever on an empty pipe, because the write
    // end stays open in this same process.
    EXPECT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    read_ = fds[0];
    write_ = fds[1];
  }
  ~Capture() {
    ::close(read_);
    ::close(write_);
  }
  int fd() const { return write_; }
  // Returns what was written since the last call. The loop ends when the empty pipe makes read
  // fail.
  std::string drain() {
    std::string out;
    char block[65536];
    ssize_t n;
    while ((n = ::read(read_, block, sizeof block)) > 0) out.append(block, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

// A clock the test moves by hand.
struct ManualClock {
  SteadyTime now{};
  // The returned function points back at this object, so the clock must outlive the display; the
  // tests declare it first for that reason.
  SteadyClock source() {
    return [this] { return now; };
  }
};

std::size_t count_of(const std::string& text, std::string_view piece) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(piece); pos != std::string::npos; pos = text.find(piece, pos + piece.size())) ++n;
  return n;
}

TEST(ProgressDisplay, RedrawsInPlaceAndFinishesWithAFullLine) {
  Capture out;
  ProgressDisplay display(2048, "model.onnx", out.fd(), true);
  std::string first = out.drain();
  // Each draw returns to the first column and erases the line, so the new text replaces the old
  // one in place.
  EXPECT_TRUE(first.starts_with("\r\x1b[2Kmodel.onnx [00:00:00] [")) << first;
  EXPECT_NE(first.find("] 0 B/2.00 KiB "), std::string::npos) << first;

  display.advance(1024);
  std::string second = out.drain();
  EXPECT_NE(second.find("] 1.00 KiB/2.00 KiB "), std::string::npos) << second;

  display.finish();
  std::string last = out.drain();
  // Finishing moves the position to the total, although only 1024 bytes were reported.
  EXPECT_EQ(display.position(), 2048u);
  EXPECT_TRUE(last.ends_with(")\n")) << last;
  EXPECT_NE(last.find("] 2.00 KiB/2.00 KiB "), std::string::npos) << last;
  EXPECT_EQ(count_of(last, "\u2591"), 0u) << last;
  EXPECT_GT(count_of(last, "\u2588"), 0u) << last;

  // After the end, further calls must not draw, or they would write below the finished line.
  display.finish();
  display.advance(5);
  EXPECT_EQ(out.drain(), "");
}

TEST(ProgressDisplay, AdvanceDrawsAtMostTwentyTimesASecond) {
  Capture out;
  ManualClock clock;
  ProgressDisplay display(1'000'000, "f", out.fd(), true, clock.source());
  for (int i = 0; i < 1000; ++i) display.advance(1);
  // One draw at creation and the burst of 20, with no time passing.
  EXPECT_EQ(count_of(out.drain(), "\r\x1b[2K"), 21u);
  // Each second brings 20 more.
  clock.now += std::chrono::seconds(1);
  for (int i = 0; i < 1000; ++i) display.advance(1);
  EXPECT_EQ(count_of(out.drain(), "\r\x1b[2K"), 20u);
  // A tenth of a second at 20 draws a second allows 2.
  clock.now += std::chrono::milliseconds(100);
  for (int i = 0; i < 1000; ++i) display.advance(1);
  EXPECT_EQ(count_of(out.drain(), "\r\x1b[2K"), 2u);
  // Calls that draw nothing still count: 42 of the 3000 advances drew.
  EXPECT_EQ(display.position(), 3000u);
  // The counted position shows in the next line drawn.
  display.finish();
  EXPECT_NE(out.drain().find("] 976.56 KiB/976.56 KiB "), std::string::npos);
}

TEST(ProgressDisplay, RateAndElapsedTimeFollowTheClock) {
  Capture out;
  ManualClock clock;
  ProgressDisplay display(4096, "f", out.fd(), true, clock.source());
  // 1024 bytes in 2 seconds make 512 B/s, and the 3072 left then take 6 seconds.
  clock.now += std::chrono::seconds(2);
  display.advance(1024);
  std::string line = out.drain();
  EXPECT_NE(line.find("f [00:00:02] ["), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with("] 1.00 KiB/4.00 KiB 512 B/s (6s)")) << line;
}

TEST(ProgressDisplay, DisabledDisplayWritesNothing) {
  Capture out;
  ProgressDisplay display(10, "f", out.fd(), false);
  display.advance(5);
  display.finish();
  EXPECT_EQ(out.drain(), "");
  // Being switched off silences the output, but the finished state is still kept.
  EXPECT_TRUE(display.finished());
}

}  // namespace
}  // namespace vesk::hub
