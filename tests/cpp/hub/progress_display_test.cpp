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
    EXPECT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    read_ = fds[0];
    write_ = fds[1];
  }
  ~Capture() {
    ::close(read_);
    ::close(write_);
  }
  int fd() const { return write_; }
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

std::size_t count_of(const std::string& text, std::string_view piece) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(piece); pos != std::string::npos; pos = text.find(piece, pos + piece.size())) ++n;
  return n;
}

TEST(ProgressDisplay, RedrawsInPlaceAndFinishesWithAFullLine) {
  Capture out;
  ProgressDisplay display(2048, "model.onnx", out.fd(), true);
  std::string first = out.drain();
  EXPECT_TRUE(first.starts_with("\r\x1b[2Kmodel.onnx [00:00:00] [")) << first;
  EXPECT_NE(first.find("] 0 B/2.00 KiB "), std::string::npos) << first;

  display.advance(1024);
  std::string second = out.drain();
  EXPECT_NE(second.find("] 1.00 KiB/2.00 KiB "), std::string::npos) << second;

  display.finish();
  std::string last = out.drain();
  EXPECT_EQ(display.position(), 2048u);
  EXPECT_TRUE(last.ends_with(")\n")) << last;
  EXPECT_NE(last.find("] 2.00 KiB/2.00 KiB "), std::string::npos) << last;
  EXPECT_EQ(count_of(last, "\u2591"), 0u) << last;
  EXPECT_GT(count_of(last, "\u2588"), 0u) << last;

  display.finish();
  display.advance(5);
  EXPECT_EQ(out.drain(), "");
}

TEST(ProgressDisplay, AdvanceDrawsAtMostTwentyTimesASecond) {
  Capture out;
  auto start = std::chrono::steady_clock::now();
  ProgressDisplay display(1'000'000, "f", out.fd(), true);
  for (int i = 0; i < 1000; ++i) display.advance(1);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::size_t draws = count_of(out.drain(), "\r\x1b[2K");
  // One draw at creation, the burst of 20, then at most 20 per second of running time.
  EXPECT_LE(draws, 1 + 20 + static_cast<std::size_t>(seconds * 20) + 1);
  EXPECT_GE(draws, 21u);
  EXPECT_EQ(display.position(), 1000u);
  // The counted position shows in the next line drawn.
  display.finish();
  EXPECT_NE(out.drain().find("] 976.56 KiB/976.56 KiB "), std::string::npos);
}

TEST(ProgressDisplay, DisabledDisplayWritesNothing) {
  Capture out;
  ProgressDisplay display(10, "f", out.fd(), false);
  display.advance(5);
  display.finish();
  EXPECT_EQ(out.drain(), "");
  EXPECT_TRUE(display.finished());
}

}  // namespace
}  // namespace vesk::hub
