// Names and bounds of the LAN data client and the LAN control line, frozen
// here so that code, tests and peers agree (the server's are in
// data_plane_bounds.h). Tests shrink the bounds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/domain/lan_ports.h"
#include "core/platform/wait_clock.h"
#include "core/transports/lan/data_plane_bounds.h"
#include "core/wires/lan_discovery/lan_discovery_names.h"  // kLanWireLogTarget

namespace qv::lan {

// Every data-plane request goes under kApiBase (data_plane_bounds.h).
// The TLS server name the data client sends: one placeholder under the
// reserved ".invalid" domain, never compared with the certificate (the pin is).
inline constexpr std::string_view kDataServerName = "data.invalid";
// A base URL without a port means the data plane's port.
inline constexpr std::uint16_t kDefaultDataPort = kDataPort;

// kLanWireLogTarget is the discovery wire's (one definition, so that the two
// headers may meet in one unity batch).
inline constexpr std::string_view kLanTransportLogTarget = "qv::transport::lan";

// The time bounds of the sending side and of control lines.
struct LanTimeouts {
  // A TCP connect: resolution, interface pin and connect together.
  std::chrono::milliseconds connect{5'000};
  // A TLS handshake of the data client.
  std::chrono::milliseconds tls_handshake{10'000};
  // One read, one write piece or one flush of the data client.
  std::chrono::milliseconds stall{60'000};
  // While another wire proves the peer alive, a data stream that moved no
  // byte for this long lost its carrier; its socket probes the peer from the
  // same bound (keep-alive, and unacknowledged data given up after it).
  std::chrono::milliseconds silent_carrier{3'000};
  // Closing a control line: waiting for its writer and shutting it down.
  std::chrono::milliseconds close{2'000};
  // A data request that a receiver over its caps answered "busy" is tried
  // again after a wait that starts at `busy_retry_first` and doubles, until
  // the waits add up to `busy_retry_total` (1, 2, 4, 8 and 15 s); the busy
  // answer after that is the request's failure. Slept on `clock` (none: the
  // system's).
  std::chrono::milliseconds busy_retry_first{1'000};
  std::chrono::milliseconds busy_retry_total{30'000};
  const WaitClock* clock = nullptr;
};

}  // namespace qv::lan
