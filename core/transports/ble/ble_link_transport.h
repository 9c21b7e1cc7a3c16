// A BLE link as a control line (`ControlTransport`): sending writes one
// control message as one line on the link's raw conn; receiving runs the link
// pump over the conn's inbound lines, which hands back the next control
// message and skips what does not belong to the session (enrollment lines on
// a reused conn, lines of an unknown kind, pairing-family lines, which go to
// a ceremony only when no session runs on the link).
//
// The plain wire is the same without the pump's filtering: every line is
// decoded as a control message (unknown kinds skipped).
//
// One send and one receive may run at once (writes take the link's write
// turn, reads its reader lock). Receiving ends with Transport "ble raw
// closed" once the link's record is gone.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/ports/transports/control_transport.h"
#include "core/transports/ble/ble_conn.h"

namespace qv::ble {

// Takes a pairing-family line of a link that runs no session; the pump
// waits until it returns.
using PairingLineSink = std::function<void(std::string line, std::shared_ptr<ports::BleRawConnection> raw)>;

class BleLinkTransport final : public ports::ControlTransport {
 public:
  // `raw` not null. `lanes` counts the sessions running on the link (null:
  // none); `pairing` takes pairing-family lines (null: they are dropped).
  BleLinkTransport(std::shared_ptr<ports::BleRawConnection> raw, std::weak_ptr<std::atomic<int>> lanes,
                   PairingLineSink pairing);
  ~BleLinkTransport() override;

  boost::asio::awaitable<Status> send(wires::ControlMessage msg) override;
  boost::asio::awaitable<Result<wires::ControlMessage>> recv() override;
  bool is_ble() const override { return true; }
  bool is_sealed() const override { return false; }
  bool is_lan() const override { return false; }
  bool is_direct() const override { return true; }

  // Set while pairing-family lines must be dropped without a ceremony.
  void set_no_ceremonies(bool on) { no_ceremonies_.store(on ? 1 : 0, std::memory_order_release); }
  // Set when the transport is dropped; wakes whoever waits for its end.
  const std::shared_ptr<platform::Watch<bool>>& end_signal() const { return ended_; }
  const std::shared_ptr<ports::BleRawConnection>& raw() const { return raw_; }

 private:
  std::shared_ptr<ports::BleRawConnection> raw_;
  std::weak_ptr<std::atomic<int>> lanes_;
  PairingLineSink pairing_;
  std::atomic<int> no_ceremonies_{0};
  std::shared_ptr<platform::Watch<bool>> ended_ = std::make_shared<platform::Watch<bool>>(false);
};

// The plain BLE control wire over a raw conn.
std::shared_ptr<ports::ControlTransport> make_plain_ble_wire(std::shared_ptr<ports::BleRawConnection> raw);

}  // namespace qv::ble
