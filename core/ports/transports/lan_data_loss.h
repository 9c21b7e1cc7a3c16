// How a LAN data path failed on its carrier, as either end of it saw it.
#pragma once

#include <cstdint>

namespace qv::ports {

enum class LanDataLoss : std::uint8_t { Stalled, Broke };

}  // namespace qv::ports
