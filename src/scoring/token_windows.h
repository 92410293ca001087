// Token windows: how a text longer than the encoder's window is cut into windows of
// the encoder's length that overlap and never split a word.
//
// Thread-safety: pure functions of their arguments; callable from any thread.
#pragma once

#include <cstddef>
#include <vector>

namespace vesk {

struct WindowOptions {
  // Tokens a window shares with the one before it, at least (less only where a single
  // word is longer than a window's remainder); at most half a window.
  size_t overlap = 128;
  // Windows per text; a text needing more is embedded over its first max_windows
  // windows (its term counts still cover all of it). At least 1.
  size_t max_windows = 32;
};
inline constexpr WindowOptions DEFAULT_WINDOWS{};

// The ids [first, first + count) of a text's ids.
struct TokenWindow {
  size_t first = 0;
  size_t count = 0;
};

// Windows of at most `capacity` ids over ids 0..n-1, where n = cut_before.size() - 1
// and cut_before[k] says whether a window may end before id k and another begin at it
// (no word is split there; 0 always may; n may not when the ids are the start of a longer
// text that goes on inside a word, and the last window then ends at the latest cut). The first window starts at 0; each
// later one starts at a cut at least `overlap` ids before the end of the one before it
// (the latest such cut after that one's start; the earliest cut after its start when
// there is none) and ends at the latest cut that fits, or at its capacity when no cut
// does (one word longer than a window). The last window ends at n (or the cut before it)
// unless max_windows ends the plan first. A text of at most `capacity` ids is one window, capacity 0 gives
// one empty window. An overlap of more than half the capacity counts as half of it
// (rounded down), so windows advance by at least half a window; a max_windows of 0
// counts as 1.
std::vector<TokenWindow> plan_windows(const std::vector<bool>& cut_before, size_t capacity,
                                      const WindowOptions& options);

}  // namespace vesk
