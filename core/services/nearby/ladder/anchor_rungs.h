// The anchor rungs: how a send reaches a peer's control line over BLE, the
// LAN or the server relay. Opening one rung, the one line that says why a
// rung does not apply, and the LAN control address the LAN rung dials.
//
// Blocking: call from an offload or worker thread, never a runtime worker.
// The LAN dial runs on the runtime the caller gives.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/ports/transports/control_transport.h"
#include "core/ports/transports/socket_endpoint.h"
#include "core/services/nearby/anchor_rung.h"

namespace qv::nearby {

class NearbyHost;

// An open anchor: the control line to the peer and its class.
struct AnchorHandle {
  std::optional<std::string> label;
  std::shared_ptr<ports::ControlTransport> transport;
  AnchorClass anchor_class = kAnchorClassBle;
};

struct RungSkipped {};
struct RungWouldNotOpen {
  QvError error;
};
using RungResult = std::variant<RungSkipped, RungWouldNotOpen, AnchorHandle>;

// Runs an awaitable to its end from the calling (plain) thread.
using BlockOn = std::function<Result<std::shared_ptr<ports::ControlTransport>>(
    boost::asio::awaitable<Result<std::shared_ptr<ports::ControlTransport>>>)>;

struct RungBounds {
  std::chrono::milliseconds lan_dial{8'000};
};

// BLE eligibility of a peer: (0, 0) linked, (2, 7) nothing links this device
// to the peer over BLE.
struct BleEligibility {
  std::uint8_t kind = 2;
  std::uint8_t detail = 7;
  bool linked() const { return kind == 0; }
};
BleEligibility ble_eligibility(NearbyHost& host, std::string_view peer);

// Skipped, WouldNotOpen with the rung's error, or Open. The LAN dial is
// bounded by `bounds.lan_dial` on the host's clock: Transport "lan control
// dial to {addr} timed out after {s}s".
RungResult open_anchor_rung(NearbyHost& host, std::string_view peer, AnchorRung rung, const BlockOn& block_on,
                            const RungBounds& bounds = {});

// Why a skipped rung did not apply to the peer.
std::string rung_unavailable_reason(NearbyHost& host, std::string_view peer, AnchorRung rung);

// The LAN control address from the first source that has one: the pairing
// peers table, the LAN address book, the quick-share record, the friend
// sightings.
std::optional<ports::SocketEndpoint> lan_anchor_address(NearbyHost& host, std::string_view peer);

// The address when it is worth dialling: loopback always, otherwise only when
// a local interface reaches it.
std::optional<ports::SocketEndpoint> open_lan_anchor(NearbyHost& host, std::string_view peer);

// The dial of the LAN rung: the connection under the deadline, then the
// peer's seal-salt advert as the opening line.
boost::asio::awaitable<Result<std::shared_ptr<ports::ControlTransport>>> dial_lan_anchor(
    std::shared_ptr<NearbyHost> host, std::string peer, ports::SocketEndpoint addr, std::chrono::milliseconds bound);

}  // namespace qv::nearby
