// LaneId: the 16-byte identifier of the lane a control line belongs to. Several
// lanes can share one carrier (an AWDL mux); sealed frames name their lane so a
// frame cannot be moved from one lane to another. All zero means "no lane".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qv::wire {

inline constexpr std::size_t kLaneIdSize = 16;

using LaneId = std::array<std::uint8_t, kLaneIdSize>;

// The lane id of a line that has none.
inline constexpr LaneId kNoLane{};

inline constexpr bool is_no_lane(const LaneId& id) { return id == kNoLane; }

}  // namespace qv::wire
