// The connection through which a transfer uses a BLE link: the link's raw
// conn and the control wire over it (the post-pairing session's, or a plain
// BLE control wire). Immutable; shared by its users.
#pragma once

#include <memory>

#include "core/ports/transports/control_transport.h"
#include "core/transports/ble/ble_conn.h"

namespace qv::ports {

class BleConnection {
 public:
  // `raw` not null; `wire` may be null for a link whose wire is not made yet.
  BleConnection(std::shared_ptr<BleRawConnection> raw, std::shared_ptr<ControlTransport> wire)
      : raw_(std::move(raw)), wire_(std::move(wire)) {}
  const std::shared_ptr<BleRawConnection>& raw() const { return raw_; }
  const std::shared_ptr<ControlTransport>& wire() const { return wire_; }

 private:
  std::shared_ptr<BleRawConnection> raw_;
  std::shared_ptr<ControlTransport> wire_;
};

}  // namespace qv::ports
