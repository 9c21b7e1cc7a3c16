// ControlTransport: one control line between two devices, whatever carries it
// (a LAN TCP connection, a BLE link, an AWDL lane, the server's signalling
// relay, or several of them at once). Protocol engines talk only to this
// interface, so they never know which carrier they use.
//
// The asynchronous operations are coroutines on the caller's executor; each
// call returns its own awaitable, which must be awaited while the transport is
// alive. Arguments are taken by value, so an awaitable owns what it sends.
// Whether several sends or several receives may be in flight at once is each
// carrier's contract; one send and one receive at the same time are always
// allowed. The immediate operations never block and may be called from any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/domain/wire/key/lane_id.h"
#include "core/ports/transports/lan_data_loss.h"
#include "core/ports/transports/socket_addr.h"
#include "core/wires/control/control_message.h"

namespace qv::ports {

class ControlTransport {
 public:
  virtual ~ControlTransport() = default;

  // Writes one message to the peer. Errors are the carrier's (Transport for a
  // broken line, the codec's Internal for an unencodable message, ...).
  virtual boost::asio::awaitable<Status> send(wires::ControlMessage msg) = 0;
  // Reads the next message from the peer. How the end of the stream is
  // reported is the carrier's contract.
  virtual boost::asio::awaitable<Result<wires::ControlMessage>> recv() = 0;

  // The line is carried by a BLE link.
  virtual bool is_ble() const = 0;
  // Every line on it is sealed by the control seal.
  virtual bool is_sealed() const = 0;
  // The line is a LAN TCP connection.
  virtual bool is_lan() const = 0;
  // This end's and the peer's socket addresses, where the carrier has them.
  virtual std::optional<SocketAddr> local_addr() const { return std::nullopt; }
  virtual std::optional<SocketAddr> peer_addr() const { return std::nullopt; }
  // The line runs directly between the two devices, not through the server.
  virtual bool is_direct() const = 0;
  // The far end's close reaches this side as the end of the line. A line
  // that answers false never shows the peer leaving; its user ends sessions
  // on it by its own rules.
  virtual bool signals_close() const { return is_lan(); }
  // The lane the line belongs to; kNoLane for a line without one.
  virtual wire::LaneId lane_id() const { return wire::kNoLane; }
  // Waits until what was written has left. Never fails.
  virtual boost::asio::awaitable<void> flush();
  // A data path over the LAN to the same peer failed on its carrier: it
  // stopped moving bytes without any error (the LAN black-holes, and a LAN
  // line to that peer writes into the same hole however long its own silence
  // bound), or it broke (a reset that may reach this line only after the
  // next line was written into it). A line with another way to the peer
  // stops using its LAN wire; others ignore it.
  virtual void note_lan_data_path_lost(LanDataLoss) {}
  // Another wire than a LAN line reaches the peer now (a BLE link, the
  // relay): the peer is alive, so a LAN data connection to it that stops
  // moving bytes lost its carrier and is given up within seconds, not after
  // the data plane's long stall bound.
  virtual bool peer_heard_off_lan() const { return false; }
  // While `probing`, a line over a TCP connection has its socket probe a
  // silent peer from the line's own silence bound (keep-alive, and
  // unacknowledged data given up after it), so a carrier gone silent ends
  // the line in seconds. A mirror turns it on for its LAN lines while another
  // wire shows the peer alive; lines over other carriers ignore it.
  virtual void probe_silent_peer(bool probing) { (void)probing; }
};

// A shared reference to a transport, itself a transport: all twelve operations go
// to the referenced one. Each pending operation keeps the referenced transport
// alive until it completes, even if this wrapper is dropped first.
class SharedControlTransport final : public ControlTransport {
 public:
  // `inner` must not be null.
  explicit SharedControlTransport(std::shared_ptr<ControlTransport> inner);

  const std::shared_ptr<ControlTransport>& inner() const { return inner_; }

  boost::asio::awaitable<Status> send(wires::ControlMessage msg) override;
  boost::asio::awaitable<Result<wires::ControlMessage>> recv() override;
  bool is_ble() const override { return inner_->is_ble(); }
  bool is_sealed() const override { return inner_->is_sealed(); }
  bool is_lan() const override { return inner_->is_lan(); }
  std::optional<SocketAddr> local_addr() const override { return inner_->local_addr(); }
  std::optional<SocketAddr> peer_addr() const override { return inner_->peer_addr(); }
  bool is_direct() const override { return inner_->is_direct(); }
  bool signals_close() const override { return inner_->signals_close(); }
  wire::LaneId lane_id() const override { return inner_->lane_id(); }
  boost::asio::awaitable<void> flush() override;
  void note_lan_data_path_lost(LanDataLoss how) override { inner_->note_lan_data_path_lost(how); }
  bool peer_heard_off_lan() const override { return inner_->peer_heard_off_lan(); }
  void probe_silent_peer(bool probing) override { inner_->probe_silent_peer(probing); }

 private:
  std::shared_ptr<ControlTransport> inner_;
};

}  // namespace qv::ports
