// The rung a send's control anchor rides, as the send ladder hands it to the
// path pick.
#pragma once

#include <cstdint>

namespace qv::nearby {

enum class AnchorRung : std::uint8_t {
  Ble = 0,
  Lan = 1,
  Server = 2,
  ServerSecond = 3,  // the server anchor's second form
};

}  // namespace qv::nearby
