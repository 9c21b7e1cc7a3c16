/*
 * Opens one named rung towards a peer's control line, or explains why that rung does not apply.
 * Opening has three outcomes: a skip when the rung's preconditions are missing, an error when they
 * held but the line failed, or a handle carrying the transport and its class. The explanation is
 * not carried out of the attempt; it is worked out again from the host's state, so both paths
 * share the eligibility and address lookups. BLE and server rungs call the host directly, while
 * the LAN rung runs a coroutine through the caller's blocking function.
 */
#include "core/services/nearby/ladder/anchor_rungs.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/services/nearby/errors/nearby_error.h"
#include "core/services/nearby/nearby_host.h"
#include "core/services/nearby/nearby_log_internal.h"
#include "core/services/nearby/path_probe.h"

namespace qv::nearby {

namespace detail_anchor_rungs {


bool is_loopback(const ports::SocketEndpoint& addr) { return addr.address().is_loopback(); }

// Aliasing an empty shared_ptr yields a non-null pointer with no control block, so dropping the
// last copy never deletes the host. It also keeps nothing alive, so the host must outlive every
// copy.
std::shared_ptr<NearbyHost> borrow(NearbyHost& host) {
  // The dial's coroutine holds the host only for the call; the caller blocks
  // until it ends.
  return std::shared_ptr<NearbyHost>(std::shared_ptr<NearbyHost>{}, &host);
}

}  // namespace detail_anchor_rungs
using namespace detail_anchor_rungs;

// A stored record is enough to count as linked, whether or not a handle exists. Without one, a
// handle counts only if it resolves to this peer as a friend or as an authenticated peer. The
// quick-share record is touched only when there is no pairing record, because the test
// short-circuits.
BleEligibility ble_eligibility(NearbyHost& host, std::string_view peer) {
  bool linked = host.has_pairing_record(peer) || host.touch_quick_share_record(peer);
  if (!linked) {
    if (auto handle = host.lookup_ble_handle(peer)) {
      linked = host.friend_ble_peer_for(*handle, peer) || host.authenticated_ble_peer_for(*handle, peer);
    }
  }
  return linked ? BleEligibility{0, 0} : BleEligibility{2, 7};
}

// The first source holding an address wins, even if that address is unreachable and a later source
// has a better one. Reachability is left to open_lan_anchor.
std::optional<ports::SocketEndpoint> lan_anchor_address(NearbyHost& host, std::string_view peer) {
  if (auto p = host.lookup_pairing_peer(peer)) return p->addr;
  if (auto a = host.lan_address_for_dial(peer)) return a;
  if (auto a = host.quick_share_address(peer)) return a;
  return host.friend_lan_sighting(peer);
}

std::optional<ports::SocketEndpoint> open_lan_anchor(NearbyHost& host, std::string_view peer) {
  const std::string device(peer.substr(0, 16));
  auto addr = lan_anchor_address(host, peer);
  if (!addr) {
    log::debug(kNearbyLog, "LAN anchor rung skipped: no cached control address for this peer", {{"device", device}});
    return std::nullopt;
  }
  // Loopback belongs to no LAN subnet, so it bypasses the reachability test.
  if (!is_loopback(*addr) && !host.lan_reachable(*addr)) {
    log::debug(kNearbyLog, "LAN anchor rung skipped: cached control address is not on a reachable local subnet",
               {{"device", device}, {"addr", candidate_addr_text(*addr)}});
    return std::nullopt;
  }
  return addr;
}

// The arguments are taken by value so that the coroutine frame owns them across suspensions.
boost::asio::awaitable<Result<std::shared_ptr<ports::ControlTransport>>> dial_lan_anchor(
    std::shared_ptr<NearbyHost> host, std::string peer, ports::SocketEndpoint addr, std::chrono::milliseconds bound) {
  const WaitClock& clock = host->clock();
  // With the clock at 1000 ms and a bound of 8000 ms, the deadline is 9000 ms.
  const std::uint64_t deadline = clock.mono_ms() + static_cast<std::uint64_t>(bound.count());
  // The deadline covers the connection only; the opening line's send is the
  // line's own business.
  using namespace boost::asio::experimental::awaitable_operators;
  // The first side to finish cancels the other. Index 0 is the dial's own result, which may still
  // be an error, and index 1 means the timer finished first.
  auto raced = co_await (host->dial_lan_control(addr) || clock.sleep_until(deadline));
  if (raced.index() == 1) {
    co_return nearby_fail(NearbyErrorKind::TransportFailure,
                          fmt::format("lan control dial to {} timed out after {}s", candidate_addr_text(addr),
                                      std::chrono::duration_cast<std::chrono::seconds>(bound).count()));
  }
  auto dialled = std::move(std::get<0>(raced));
  if (!dialled) co_return std::unexpected(std::move(dialled.error()));
  std::shared_ptr<ports::ControlTransport> line = std::move(*dialled);
  // A peer without an advert gets a line on which nothing has been sent. If there is an advert and
  // its send fails, the whole dial fails.
  if (auto opening = host->seal_salt_advert_for_peer(peer)) {
    if (auto s = co_await line->send(std::move(*opening)); !s) co_return std::unexpected(std::move(s.error()));
  }
  co_return line;
}

RungResult open_anchor_rung(NearbyHost& host, std::string_view peer, AnchorRung rung, const BlockOn& block_on,
                            const RungBounds& bounds) {
  switch (rung) {
    case AnchorRung::Ble: {
      if (!ble_eligibility(host, peer).linked()) return RungSkipped{};
      // A pairing record can make the peer linked with no handle on file, so the handle needs its
      // own check.
      if (!host.lookup_ble_handle(peer)) return RungSkipped{};
      auto line = host.ble_transfer_reconnect_sync(peer);
      if (!line) return RungWouldNotOpen{std::move(line.error())};
      // The label is read after the reconnect, so it is the handle on record at that moment rather
      // than the one tested above.
      return AnchorHandle{host.lookup_ble_handle(peer), std::move(*line), kAnchorClassBle};
    }
    case AnchorRung::Lan: {
      auto addr = open_lan_anchor(host, peer);
      if (!addr) return RungSkipped{};
      auto line = block_on(dial_lan_anchor(borrow(host), std::string(peer), *addr, bounds.lan_dial));
      if (!line) return RungWouldNotOpen{std::move(line.error())};
      return AnchorHandle{std::nullopt, std::move(*line), kAnchorClassLan};
    }
    case AnchorRung::Server:
    case AnchorRung::ServerAnyPeer: {
      const bool any_peer = rung == AnchorRung::ServerAnyPeer;
      if (!any_peer) {
        // Only the plain server rung demands a device of the own account; an unclassified peer is
        // skipped like a foreign one.
        auto cls = host.classify_device(peer);
        if (!cls || *cls != kDeviceClassOwn) return RungSkipped{};
      }
      // Two layers come back: an empty optional means the rung does not apply, while a present
      // value holds either the line or its error.
      auto opened = host.open_server_anchor(peer, any_peer);
      if (!opened) return RungSkipped{};
      if (!*opened) return RungWouldNotOpen{std::move(opened->error())};
      return AnchorHandle{std::nullopt, std::move(**opened), kAnchorClassServer};
    }
  }
  return RungSkipped{};
}

// Meant for a rung that was just skipped. The LAN text relies on this: once an address is found,
// it reports it as unreachable without testing again.
std::string rung_unavailable_reason(NearbyHost& host, std::string_view peer, AnchorRung rung) {
  switch (rung) {
    case AnchorRung::Ble: {
      const BleEligibility e = ble_eligibility(host, peer);
      if (e.linked()) return "BLE: no control handle for this peer";
      auto cls = host.classify_device(peer);
      if (!cls || *cls != kDeviceClassOwn) return "BLE: no pairing record for this peer";
      // A handle exists here, yet eligibility failed, so it matched neither a friend nor an
      // authenticated peer.
      if (host.lookup_ble_handle(peer)) {
        return "BLE: a Bluetooth link to this device of your account is up, but it has not finished authenticating "
               "for transfers";
      }
      return "BLE: no control handle for this peer";
    }
    case AnchorRung::Lan: {
      auto addr = lan_anchor_address(host, peer);
      if (!addr) return "LAN: no known control address for this peer";
      return fmt::format("LAN: this device has no local IPv4 able to reach the peer's cached address {}",
                         candidate_addr_text(*addr));
    }
    case AnchorRung::Server:
    case AnchorRung::ServerAnyPeer: {
      if (rung == AnchorRung::Server) {
        auto cls = host.classify_device(peer);
        if (!cls || *cls != kDeviceClassOwn) return "server: not a device on this account";
      }
      // No signal client on this build: the rung never opens.
      return host.has_signal_url() ? "server: the signal server did not come up" : "server: no signal server configured";
    }
  }
  return {};
}

}  // namespace qv::nearby
