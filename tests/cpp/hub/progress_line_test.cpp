/*
 * Checks the functions that turn a download's state into one line of text, with no terminal or
 * clock involved. Sizes and times are formatted first; the line is then put together from them,
 * and the bar takes the columns that are left. When room runs out, the name is shortened and
 * fields are dropped in a fixed order.
 */
#include "hub/progress_line.h"

#include <gtest/gtest.h>

namespace vesk::hub {
namespace {

using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, std::string_view piece) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(piece); pos != std::string::npos; pos = text.find(piece, pos + piece.size())) ++n;
  return n;
}

// Counts characters, not bytes, by leaving out UTF-8 continuation bytes (10xxxxxx). A bar cell has
// three bytes but fills one column.
std::size_t columns(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Below 1024 the number is whole; from there on it has two decimals. 90870000 / 1048576 gives
// 86.66, and the largest 64-bit value rounds up to 16.00 EiB.
TEST(ProgressLine, FormatsBytesInBinaryUnits) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {90870000, "86.66 MiB"},
      {1ull << 30, "1.00 GiB"},
      {5ull << 40, "5.00 TiB"},
      {1ull << 50, "1.00 PiB"},
      {UINT64_MAX, "16.00 EiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_bytes(c.bytes), c.text) << c.bytes;
}

TEST(ProgressLine, FormatsElapsedAndRemainingTime) {
  EXPECT_EQ(format_elapsed(0s), "00:00:00");
  EXPECT_EQ(format_elapsed(65s + 900ms), "00:01:05");
  EXPECT_EQ(format_elapsed(23h + 59min + 59s), "23:59:59");
  EXPECT_EQ(format_elapsed(24h + 61s), "1d 00:01:01");

  // The remaining time shows its largest unit and drops the rest, so 239 seconds are "3m", not
  // "4m". A negative time counts as zero.
  struct Case {
    std::int64_t seconds;
    const char* text;
  } cases[] = {{0, "0s"},        {45, "45s"},   {59, "59s"},        {60, "1m"},       {3 * 60 + 59, "3m"},
               {2 * 3600, "2h"}, {86400, "1d"}, {604800 * 2, "2w"}, {31536000, "1y"}, {-5, "0s"}};
  for (const Case& c : cases) EXPECT_EQ(format_eta(std::chrono::seconds(c.seconds)), c.text) << c.seconds;
}

TEST(ProgressLine, FillsTheTemplateAndTheWidth) {
  ProgressState state{"model.onnx", 31478251, 90870000, 3s, 10601369};
  std::string line = render_progress_line(state, 100);
  EXPECT_EQ(columns(line), 100u);
  EXPECT_TRUE(line.starts_with("model.onnx [00:00:03] [")) << line;
  EXPECT_TRUE(line.ends_with("] 30.02 MiB/86.66 MiB 10.11 MiB/s (5s)")) << line;
  // The text around the bar takes 61 columns, which leaves 39 for the bar.
  std::size_t bar = 100 - columns("model.onnx [00:00:03] [] 30.02 MiB/86.66 MiB 10.11 MiB/s (5s)");
  std::size_t done = count_of(line, "\u2588");
  EXPECT_EQ(done + count_of(line, "\u2591"), bar);
  // 39 * 31478251 / 90870000 is 13.5, so 13 cells are done.
  EXPECT_EQ(done, bar * 31478251 / 90870000);  // partly done cells count as not done
}

TEST(ProgressLine, BarEdges) {
  // done_cells(bar width) gives the expected number of done cells.
  struct Case {
    // A function rather than a number, because the bar's width depends on how long the other
    // fields turn out in each case.
    std::uint64_t position, total;
    std::size_t (*done_cells)(std::size_t);
  } cases[] = {
      {0, 100, [](std::size_t) -> std::size_t { return 0; }},
      {100, 100, [](std::size_t w) { return w; }},
      {250, 100, [](std::size_t w) { return w; }},  // past the total: full, never more
      {99, 100, [](std::size_t w) { return w * 99 / 100; }},
      {0, 0, [](std::size_t w) { return w; }},  // an empty file counts as done
  };
  for (const Case& c : cases) {
    std::string line = render_progress_line({"f", c.position, c.total, 0s, 0}, 60);
    std::size_t done = count_of(line, "\u2588");
    std::size_t bar = done + count_of(line, "\u2591");
    EXPECT_EQ(columns(line), 60u) << line;
    // Makes sure there is a real bar to judge. At 99 of 100 the rounding down then leaves exactly
    // one cell open, so a bar never looks full too early.
    EXPECT_GT(bar, 10u) << line;
    EXPECT_EQ(done, c.done_cells(bar)) << line;
  }
}

// As the width shrinks, the remaining time goes first, then the rate, the elapsed time, the bar
// and the byte counts. The name loses its beginning, since the end tells files apart better, and
// at width 1 just the ellipsis is left.
TEST(ProgressLine, FitsNarrowTerminalsByShorteningTheNameThenDroppingFields) {
  const ProgressState state{"onnx/model_quantized.onnx", 31478251, 90870000, 3s, 10.6e6};
  struct Case {
    std::size_t width;
    std::string line;  // "#" stands for the bar, whatever its cells
  } cases[] = {
      {100, "onnx/model_quantized.onnx [00:00:03] [#] 30.02 MiB/86.66 MiB 10.11 MiB/s (5s)"},
      {80, "\u2026del_quantized.onnx [00:00:03] [#] 30.02 MiB/86.66 MiB 10.11 MiB/s (5s)"},
      {70, "\u2026uantized.onnx [00:00:03] [#] 30.02 MiB/86.66 MiB 10.11 MiB/s"},
      {60, "\u2026_quantized.onnx [00:00:03] [#] 30.02 MiB/86.66 MiB"},
      {50, "\u2026l_quantized.onnx [#] 30.02 MiB/86.66 MiB"},
      {40, "\u2026odel_quantized.onnx 30.02 MiB/86.66 MiB"},
      {20, "\u2026odel_quantized.onnx"},
      {1, "\u2026"},
  };
  for (const Case& c : cases) {
    std::string line = render_progress_line(state, c.width);
    EXPECT_LE(columns(line), c.width) << line;
    std::string shape;
    // Folds a run of bar cells, done or not, into a single "#", so the expected lines need no cell
    // counts. Both cell characters have three bytes; other text is copied byte by byte, which
    // keeps the ellipsis whole.
    for (std::size_t i = 0; i < line.size();) {
      if (line.compare(i, 3, "\u2588") == 0 || line.compare(i, 3, "\u2591") == 0) {
        if (!shape.ends_with("#")) shape += "#";
        i += 3;
      } else {
        shape += line[i++];
      }
    }
    EXPECT_EQ(shape, c.line) << c.width;
    // A line with a bar must fill the width exactly, while one without may be shorter.
    if (shape.find('#') != std::string::npos) {
      EXPECT_EQ(columns(line), c.width) << line;
    }
  }
}

}  // namespace
}  // namespace vesk::hub
