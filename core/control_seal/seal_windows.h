// The receive side's anti-replay windows: one per lane, each remembering the
// highest counter accepted and which of the 63 counters below it were accepted
// too. At most 16 lanes are remembered; evicting one leaves a floor at or below
// which no counter on a lane without a window is accepted again, so evicting
// never reopens old counters.
//
// Not thread-safe: lives inside the seal state's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/domain/error.h"
#include "core/domain/wire/key/lane_id.h"

namespace qv::control_seal {

class SealWindows {
 public:
  static constexpr std::size_t kMaxWindows = 16;
  static constexpr std::uint64_t kWidth = 64;

  // Accepts `counter` on `lane` exactly once and moves the lane's window, or
  // refuses it with VerificationFailed:
  //   "control-seal counter replay/reuse (already accepted)";
  //   "control-seal counter is below the anti-replay window (replay/reuse)";
  //   "control-seal counter is at or below an evicted sid window (replay/reuse)".
  // A refusal changes nothing.
  Status accept(const wire::LaneId& lane, std::uint64_t counter);

  // A frame from the peer has been accepted on `lane`.
  bool has_window(const wire::LaneId& lane) const;

  // The largest of the evicted floor and every window's top; none before the
  // first accepted frame.
  std::optional<std::uint64_t> high_water() const;

 private:
  struct Window {
    wire::LaneId lane;
    std::uint64_t top;   // the highest counter accepted
    std::uint64_t seen;  // bit k: counter top - k was accepted
  };

  std::vector<Window> windows_;
  std::optional<std::uint64_t> evicted_floor_;
};

}  // namespace qv::control_seal
