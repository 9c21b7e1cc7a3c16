// The control-line dispatcher of the link: what happens to a control line
// that arrived on a BLE link and was not consumed by the router. The first
// line of an inbound link (and the one follow-up line a link opener or an
// open reconnect challenge calls for), every line the post-pairing listener
// reads of an adopted link and every line a proven link's loop leaves (at
// either end of a link certificates proved) come here; the line is served by the
// conversation that owns its kind, refused, or skipped with a debug line
// naming why.
//
// The sealing rule: once a conn is authenticated, a session hello (and a
// "pair-state" line) is taken only inside a sealed carrier; a plaintext one is
// dropped.
//
// Thread-safe; holds the link weakly.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/transports/ble/ble_link_ports.h"
#include "core/wires/control/carrier_messages.h"

namespace qv::ble {

class BleLink;

// A follow-up line after an open reconnect challenge must come within this.
inline constexpr std::uint64_t kChallengeFollowUpMs = 5'000;

class BleControlDispatcher final : public ControlLineReceiver {
 public:
  void bind(std::weak_ptr<BleLink> link) { link_ = std::move(link); }

  // Serves an inbound link's first line, then at most one follow-up line, or
  // the lines that follow it on a link that line proved.
  void take_control_link(LinkHandoff link) override;
  boost::asio::awaitable<Status> dispatch_adopted_line(LinkHandoff line) override;

  // One line: `line.peer_key` is the radio's key of the peer (or the peer's
  // device id for an adopted link). Protocol "reconnect-hello from a peer
  // with no pairing record — sent unknown-peer NACK", the exchange's own
  // refusals, or what the serving conversation returns.
  boost::asio::awaitable<Status> dispatch_ble_control_line(LinkHandoff line);

 private:
  // The "sealed" branch of one line (ble_sealed_carrier.cpp).
  static boost::asio::awaitable<Status> dispatch_sealed(std::shared_ptr<BleLink> link, LinkHandoff in,
                                                        std::string peer, bool authed, wires::Sealed carrier);
  static boost::asio::awaitable<void> serve_first_lines(std::weak_ptr<BleLink> weak,
                                                        std::shared_ptr<BleControlDispatcher> self, LinkHandoff link);
  std::weak_ptr<BleLink> link_;
};

}  // namespace qv::ble
