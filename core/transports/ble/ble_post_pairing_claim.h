// A session's claim on a conn that a post-pairing listener serves. The
// listener is the conn's one reader: while a claim lives it hands every
// message it reads to the claim instead of the dispatcher, so a send that runs
// its exchange and session over the paired link reads its own lines; the
// claim's sends go out on the listener's wire. The claim ends when its wire is
// dropped (the listener dispatches again) or when the listener stops (its
// reads end with Transport "ble raw closed").
//
// Thread-safe as the link's tables are.
#pragma once

#include <memory>
#include <string>

#include "core/ports/transports/control_transport.h"
#include "core/transports/ble/line_channel.h"

namespace qv::ble {

class BleLink;

class ClaimedPostPairingWire final : public ports::ControlTransport {
 public:
  ClaimedPostPairingWire(std::weak_ptr<BleLink> link, std::string conn_id, std::shared_ptr<ports::ControlTransport> wire,
                         std::shared_ptr<LineChannel> lines);
  ~ClaimedPostPairingWire() override;

  boost::asio::awaitable<Status> send(wires::ControlMessage msg) override { return wire_->send(std::move(msg)); }
  boost::asio::awaitable<Result<wires::ControlMessage>> recv() override;
  bool is_ble() const override { return true; }
  bool is_sealed() const override { return wire_->is_sealed(); }
  bool is_lan() const override { return false; }
  bool is_direct() const override { return wire_->is_direct(); }
  wire::LaneId lane_id() const override { return wire_->lane_id(); }

 private:
  std::weak_ptr<BleLink> link_;
  std::string conn_id_;
  std::shared_ptr<ports::ControlTransport> wire_;
  std::shared_ptr<LineChannel> lines_;
};

}  // namespace qv::ble
