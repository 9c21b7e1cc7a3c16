/*
 * Decides whether a counter is new on its lane, using a 64-bit map per lane and one floor shared
 * by lanes without a window.
 */
#include "core/control_seal/seal_windows.h"

#include <algorithm>

namespace qv::control_seal {

namespace {

std::unexpected<QvError> refuse(std::string_view why) { return fail(ErrorKind::VerificationFailed, std::string(why)); }

}  // namespace

Status SealWindows::accept(const wire::LaneId& lane, std::uint64_t counter) {
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const Window& w) { return w.lane == lane; });
  if (it != windows_.end()) {
    Window& w = *it;
    if (counter > w.top) {
      const std::uint64_t step = counter - w.top;
      // With top 5, counter 7 shifts the map by 2 to 0b101, leaving 6 open. Shifting by 64 or more
      // is undefined, so such jumps start a new map.
      w.seen = step < kWidth ? (w.seen << step) | 1u : 1u;
      w.top = counter;
      return {};
    }
    const std::uint64_t back = w.top - counter;
    // With top 100, 37 is 63 back and still fits; 36 is 64 back.
    if (back >= kWidth) return refuse("control-seal counter is below the anti-replay window (replay/reuse)");
    const std::uint64_t bit = std::uint64_t{1} << back;
    if ((w.seen & bit) != 0) return refuse("control-seal counter replay/reuse (already accepted)");
    w.seen |= bit;
    return {};
  }

  // A lane without a window: counters at or below the floor count as seen.
  std::uint64_t seen = 1;
  if (evicted_floor_) {
    const std::uint64_t floor = *evicted_floor_;
    if (counter <= floor) return refuse("control-seal counter is at or below an evicted sid window (replay/reuse)");
    const std::uint64_t above = counter - floor;  // >= 1
    // With floor 3, counter 4 marks every older bit as seen, so 3 is then a replay. From 64 above,
    // the floor lies outside the window anyway.
    if (above < kWidth) seen = (~std::uint64_t{0} << above) | 1u;
  }
  if (windows_.size() >= kMaxWindows) {
    // The first window with the smallest top goes; the last entry takes its place.
    auto low = std::min_element(windows_.begin(), windows_.end(),
                                [](const Window& a, const Window& b) { return a.top < b.top; });
    const std::uint64_t removed = low->top;
    // The floor never drops, even when the evicted top is lower.
    evicted_floor_ = evicted_floor_ ? std::max(*evicted_floor_, removed) : removed;
    *low = windows_.back();
    windows_.pop_back();
  }
  windows_.push_back(Window{lane, counter, seen});
  return {};
}

bool SealWindows::has_window(const wire::LaneId& lane) const {
  return std::any_of(windows_.begin(), windows_.end(), [&](const Window& w) { return w.lane == lane; });
}

std::optional<std::uint64_t> SealWindows::high_water() const {
  // Starting from the floor keeps evictions from lowering the result.
  std::optional<std::uint64_t> high = evicted_floor_;
  for (const Window& w : windows_) high = high ? std::max(*high, w.top) : w.top;
  return high;
}

}  // namespace qv::control_seal
