// The core session's operations on a peer's BLE link: releasing an idle wire
// before a send ladder, the connection of a handle, a transfer reconnect that
// the caller waits for, and whether a signalling URL is configured. The core
// session holds one and exposes these four through its service interface.
//
// Thread-safe: no state of its own; every call reads the ports.
#pragma once

#include <memory>
#include <string_view>

#include "core/domain/error.h"
#include "core/ports/ble/ble_link_port.h"

namespace qv {
class SafeRuntime;
}

namespace qv::session {

class BleLinkAccess {
 public:
  // None of the three may be null; they must outlive this object.
  BleLinkAccess(std::shared_ptr<ports::BleLinkPort> ble, std::shared_ptr<ports::SignalUrlSource> friends,
                std::shared_ptr<SafeRuntime> runtime);

  // Drops the peer's BLE control wire when the role table marks it for release
  // (role state 3); does nothing for a device without a recorded handle, a
  // role table not set up, or any other state. Never blocks on the radio.
  void release_idle_peer_ble_link(std::string_view device_id);

  // The connection of `handle`, or null.
  std::shared_ptr<ports::BleConnection> ble_conn_for_handle(ports::BleHandle handle);

  // A live BLE connection to a paired peer for a transfer: its current raw
  // connection when it has one, else a reconnect and link opener run on the
  // core's runtime while this thread waits. Fails with the reconnect's error
  // unchanged, or Transport "ble transfer reconnect {peer key}: no live wire
  // after connect" when the new link is gone before it is taken. Blocks; call
  // it from a plain thread, or from a worker inside run_blocking; on a
  // runtime worker outside run_blocking it refuses at once with Internal.
  Result<std::shared_ptr<ports::BleConnection>> ble_transfer_reconnect_sync(std::string_view device_id);

  bool has_signal_url() const;

 private:
  std::shared_ptr<ports::BleLinkPort> ble_;
  std::shared_ptr<ports::SignalUrlSource> friends_;
  std::shared_ptr<SafeRuntime> runtime_;
};

}  // namespace qv::session
