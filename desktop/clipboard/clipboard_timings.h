// Every bound of the shell's clipboard integration in one value, so tests hand
// in stepped ones; milliseconds.
#pragma once

#include <cstdint>

namespace qv::desktop::clipboard {

struct ClipboardTimings {
  // Between two looks at the clipboard's change count.
  std::uint64_t poll_ms = 500;
  // A file or image copy counts as the user's while a window of the program
  // had the focus at most this long ago.
  std::uint64_t focus_ms = 5'000;
  // At most one "clip-blocked" report per item within this.
  std::uint64_t clip_blocked_ms = 2'000;
  // The file provider serves a clip's bytes this long after it was offered.
  std::uint64_t paste_window_ms = 120'000;
  // A read carried to the main loop is given up after this.
  std::uint64_t main_loop_read_ms = 2'000;
};

}  // namespace qv::desktop::clipboard
