// Downloads under a pseudo-terminal: the progress lines as a user sees them.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "hub/fake_hub.h"
#include "hub/hub_client.h"

namespace vesk::hub {
namespace {

const HubRepo REPO{"Talvix/wordscore_encoder", "main"};
// Written by the child between the first downloads and the repeated ones, to split the terminal's
// output into two parts.
constexpr char MARKER[] = "#cached#";

std::size_t columns(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Runs `body` in a child whose standard error is a 100-column terminal; returns what
// the terminal received and the child's exit status.
std::pair<std::string, int> run_on_terminal(const std::function<int()>& body) {
  // The size is set when the terminal is made, so the child finds 100 columns from its first draw.
  winsize size{};
  size.ws_col = 100;
  size.ws_row = 24;
  int master = -1;
  // The child gets the terminal as its standard input, output and error; the parent keeps the
  // master side, where the output arrives.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  // The body's result becomes the exit status, and _exit keeps the child from running the parent's
  // remaining tests.
  if (pid == 0) ::_exit(body());
  std::string out;
  char block[4096];
  // Everything is read before waiting for the child. The other way round, a child blocked on a
  // full terminal buffer and a parent waiting for its end would hold each other up.
  for (;;) {
    ssize_t n = ::read(master, block, sizeof block);
    if (n > 0) {
      out.append(block, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child has closed the terminal
    }
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status; -1 sets it apart from the numbers the body
  // returns.
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(ProgressOnTerminal, OneFinishedLinePerDownloadAndNothingForCacheHits) {
  fakes::FakeHub hub;
  fakes::TempFolder folder;
  std::string cache = folder.path() + "/cache";
  hub.route("/Talvix/wordscore_encoder/resolve/main/config.json", fakes::hub_file(std::string(20, 'c'), "k", "e1"));
  hub.route("/Talvix/wordscore_encoder/resolve/main/model.onnx", fakes::hub_file(std::string(3000, 'm'), "k", "e2"));
  hub.route("/Talvix/wordscore_encoder/resolve/main/quiet.txt", fakes::hub_file("q", "k", "e3"));

  // This body runs in the child, where a failed gtest check would not reach the parent. The return
  // value tells which step failed: 1 for the downloads, 2 for the cache hits, 3 for the download
  // without progress.
  auto [out, status] = run_on_terminal([&] {
    HubClient client = HubClient::create(cache, true, {.endpoint = hub.base(), .offline = false, .token = {}});
    if (!client.fetch_file(REPO, "config.json") || !client.fetch_file(REPO, "model.onnx")) return 1;
    (void)!::write(STDERR_FILENO, MARKER, sizeof MARKER - 1);
    if (!client.fetch_file(REPO, "config.json") || !client.fetch_file(REPO, "model.onnx")) return 2;
    // The file is not in the cache yet, so this is a real download, and the switched-off progress
    // is the reason for its silence.
    if (!HubClient::create(cache, false, {.endpoint = hub.base(), .offline = false, .token = {}})
             .fetch_file(REPO, "quiet.txt"))
      return 3;
    return 0;
  });
  ASSERT_EQ(status, 0) << out;
  std::size_t marker = out.find(MARKER);
  ASSERT_NE(marker, std::string::npos) << out;
  EXPECT_EQ(out.substr(marker + sizeof MARKER - 1), "");  // cache hits and progress off draw nothing

  std::vector<std::string> draws;
  std::string drawn = out.substr(0, marker);
  const std::string redraw = "\r\x1b[2K";
  ASSERT_TRUE(drawn.starts_with(redraw)) << drawn;
  // Cuts the output into single draws. The search starts behind the sequence at pos, which would
  // otherwise be found again; the check above makes sure no text stands before the first one.
  for (std::size_t pos = 0; pos < drawn.size();) {
    std::size_t next = drawn.find(redraw, pos + redraw.size());
    if (next == std::string::npos) next = drawn.size();
    draws.push_back(drawn.substr(pos + redraw.size(), next - pos - redraw.size()));
    pos = next;
  }
  std::size_t last_config = 0;
  // The number of draws stands for "not found"; the later check against it proves that a model
  // line was seen.
  std::size_t first_model = draws.size();
  for (std::size_t i = 0; i < draws.size(); ++i) {
    if (draws[i].starts_with("config.json [")) last_config = i;
    if (draws[i].starts_with("model.onnx [") && first_model == draws.size()) first_model = i;
    EXPECT_TRUE(draws[i].starts_with("config.json [") || draws[i].starts_with("model.onnx [")) << draws[i];
    std::string_view line = draws[i];
    // The terminal turns the "\n" of a finished line into "\r\n". Both would count as columns, so
    // they come off before measuring.
    if (line.ends_with("\r\n")) line.remove_suffix(2);
    EXPECT_LE(columns(line), 100u) << draws[i];
  }
  // The last draw of the first file comes before the first draw of the second, so the two lines
  // never mix.
  ASSERT_LT(last_config, first_model);
  ASSERT_LT(first_model, draws.size());
  const std::string& config_done = draws[last_config];
  EXPECT_NE(config_done.find("] 20 B/20 B "), std::string::npos) << config_done;
  EXPECT_TRUE(config_done.ends_with("\r\n")) << config_done;
  EXPECT_EQ(config_done.find("\u2591"), std::string::npos) << config_done;
  const std::string& model_done = draws.back();
  EXPECT_TRUE(model_done.starts_with("model.onnx [")) << model_done;
  EXPECT_NE(model_done.find("] [\u2588"), std::string::npos) << model_done;
  // 3000 / 1024 is 2.93.
  EXPECT_NE(model_done.find("] 2.93 KiB/2.93 KiB "), std::string::npos) << model_done;
  EXPECT_TRUE(model_done.ends_with(")\r\n")) << model_done;
  EXPECT_EQ(model_done.find("\u2591"), std::string::npos) << model_done;
  EXPECT_EQ(columns(model_done) - 2, 100u) << model_done;  // the bar fills the terminal width
}

}  // namespace
}  // namespace vesk::hub
