/*
 * Draws a download's progress on one terminal line that is overwritten in place. Each advance
 * records a (time, position) sample, trims old samples and redraws only if a token bucket allows
 * it, while finish bypasses the bucket and closes the line. The rate shown is the slope from the
 * oldest kept sample to the current position.
 */
#include "hub/progress_display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "hub/progress_line.h"

namespace vesk::hub {
namespace {

constexpr double DRAWS_PER_SECOND = 20;
constexpr double DRAW_BURST = 20;
constexpr std::size_t DEFAULT_WIDTH = 80;
constexpr auto RATE_WINDOW = std::chrono::seconds(3);
constexpr std::size_t MAX_SAMPLES = 64;

std::size_t terminal_width(int fd) {
  struct winsize size {};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return DEFAULT_WIDTH;
}

void write_ignoring_errors(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

ProgressDisplay::ProgressDisplay(std::uint64_t total, std::string message, SteadyClock clock)
    : ProgressDisplay(total, std::move(message), STDERR_FILENO, ::isatty(STDERR_FILENO) == 1, std::move(clock)) {}

// Members are initialized in declaration order: started_ calls clock_, and width_ and refilled_
// build on what precedes them. The parameter `draw` hides the method, hence this->draw below.
ProgressDisplay::ProgressDisplay(std::uint64_t total, std::string message, int fd, bool draw, SteadyClock clock)
    : clock_(std::move(clock)),
      total_(total),
      message_(std::move(message)),
      started_(clock_()),
      fd_(fd),
      enabled_(draw),
      width_(draw ? terminal_width(fd) : DEFAULT_WIDTH),
      tokens_(DRAW_BURST),
      refilled_(started_) {
  samples_.push_back({started_, 0});
  if (enabled_) this->draw(started_);
}

bool ProgressDisplay::take_draw_token(SteadyTime now) {
  double seconds = std::chrono::duration<double>(now - refilled_).count();
  // The fraction stays in tokens_, so a refusal loses no time: from 0 tokens, 0.03 s gives 0.6 (no
  // draw), another 0.03 s gives 1.2 (draw, 0.2 left).
  tokens_ = std::min(DRAW_BURST, tokens_ + seconds * DRAWS_PER_SECOND);
  refilled_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

double ProgressDisplay::rate(SteadyTime now) const {
  const Sample& oldest = samples_.front();
  double seconds = std::chrono::duration<double>(now - oldest.time).count();
  if (seconds <= 0) return 0;
  return static_cast<double>(position_ - oldest.position) / seconds;
}

void ProgressDisplay::advance(std::uint64_t bytes) {
  if (finished_) return;
  position_ += bytes;
  SteadyTime now = clock_();
  samples_.push_back({now, position_});
  // The front goes only once its successor is also older than the window. With samples at 0, 1, 2
  // and 5 s and now = 5, only 0 is dropped, so the rate spans 4 s.
  while (samples_.size() > MAX_SAMPLES || (samples_.size() > 2 && now - samples_[1].time > RATE_WINDOW)) {
    samples_.pop_front();
  }
  if (enabled_ && take_draw_token(now)) draw(now);
}

void ProgressDisplay::finish() {
  if (finished_) return;
  position_ = total_;
  finished_ = true;
  if (enabled_) draw(clock_());
}

void ProgressDisplay::draw(SteadyTime now) {
  ProgressState state{message_, position_, total_, now - started_, rate(now)};
  std::string out = "\r\x1b[2K" + render_progress_line(state, width_);
  if (finished_) out += "\n";
  write_ignoring_errors(fd_, out);
}

}  // namespace vesk::hub
