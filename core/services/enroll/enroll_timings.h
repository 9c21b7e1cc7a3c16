// The ports and bounds of adding a device, one value each, so that tests in
// one process pass their own.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/domain/lan_ports.h"

namespace qv::enroll {

struct EnrollPorts {
  std::uint16_t listener = lan::kEnrollmentDiscoveryPort;  // the offer's TCP listener
  std::uint16_t beacon = lan::kEnrollmentDiscoveryPort;    // beacons and discovery (UDP)
};

struct EnrollTimings {
  std::chrono::milliseconds beacon{2'000};
  std::chrono::milliseconds discovery_receive{200};
  std::chrono::milliseconds ble_bootstrap{15'000};
  std::chrono::milliseconds invite{180'000};
  std::chrono::milliseconds challenge{10'000};
  // A join to an address that never answers would otherwise wait for the
  // system's own connect time-out, minutes on most hosts.
  std::chrono::milliseconds connect{10'000};
  // A connection to an offer that sends nothing would hold the offer, which
  // serves its connections one at a time, for good.
  std::chrono::milliseconds hello{10'000};
  // How long an invite waits for a paired peer's link to be sealed before
  // it gives up riding that link.
  std::chrono::milliseconds link_ride{10'000};
};

}  // namespace qv::enroll
