// The fixed sizes of a mux link. Both ends keep the same limits; none of them
// is ever sent on the carrier.
#pragma once

#include <cstddef>

namespace qv::mux {

// Session lanes one link carries at once.
inline constexpr std::size_t kMaxSessionLanes = 4;
// Items a lane holds that its reader has not taken yet; one more closes it.
inline constexpr std::size_t kLaneQueueItems = 256;
// Closed session ids a link remembers, so late lines of a closed session are
// dropped instead of opening it again.
inline constexpr std::size_t kRetiredIds = 11;
// Peer-opened lanes waiting for mux_link_wait.
inline constexpr std::size_t kAcceptorLanes = 4;

inline constexpr char kMuxLogTarget[] = "qv::wire::mux";

}  // namespace qv::mux
