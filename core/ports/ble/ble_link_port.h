// What the core session asks of the BLE link about one peer's link: its
// recorded handle and tracking key, its role state, its raw connection, and a
// transfer reconnect. The BLE link implements it; tests use a fake.
//
// All calls may come from any thread; the synchronous ones only read the
// link's tables under their own locks and never block on the radio.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"

namespace qv::ports {

// A BLE connection handle as the pairing records hold it.
using BleHandle = std::uint64_t;

// The link's own connection object, opaque above the BLE link.
class BleRawConnection;
// The shared connection through which a transfer uses a link, opaque above it.
class BleConnection;

// The role state of a peer whose control wire is to be released before a
// send ladder starts.
inline constexpr std::uint8_t kBleRoleReleaseWire = 3;

class BleLinkPort {
 public:
  virtual ~BleLinkPort() = default;

  // The handle recorded for the device ("pairing ble_handles"), or none.
  virtual std::optional<BleHandle> lookup_ble_handle(std::string_view device_id) = 0;
  // The key under which the link tracks the peer (the device id itself when
  // no table names another).
  virtual std::string resolve_ble_peer_id(std::string_view device_id) = 0;
  // The peer's role state byte, read under "ble_role lock"; none when the role
  // table is not set up or has no row for the peer.
  virtual std::optional<std::uint8_t> ble_role_state(std::string_view peer_key) = 0;
  // Tears the peer's control wire down, sparing one an accepted transfer runs on.
  virtual void teardown_ble_control_wire(BleHandle handle) = 0;
  // The raw connection of the peer key while BLE control runs, else null.
  virtual std::shared_ptr<BleRawConnection> ble_raw_conn_for(std::string_view peer_key) = 0;
  // Wraps a raw connection for a transfer. `raw` is not null.
  virtual std::shared_ptr<BleConnection> ble_conn_from_raw(std::string_view peer_key,
                                                           std::shared_ptr<BleRawConnection> raw) = 0;
  // The connection of a handle ("ble raw conns"), wrapped, or null.
  virtual std::shared_ptr<BleConnection> ble_conn_for_handle(BleHandle handle) = 0;
  // Re-dials a paired peer for a transfer and waits for its link; the peer key
  // of the new link, or the dial's error ("ble transfer reconnect to {} timed out").
  virtual boost::asio::awaitable<Result<std::string>> ble_transfer_reconnect(std::string device_id) = 0;
  // Sends the link opener on the peer's new link and waits for its answer
  // (nothing when the peer offered no nonce).
  virtual boost::asio::awaitable<Status> send_link_opener(std::string peer_key) = 0;
};

// The friends service's one answer the core session forwards.
class SignalUrlSource {
 public:
  virtual ~SignalUrlSource() = default;
  // Whether a signalling-server URL is configured (read under "signal url").
  virtual bool has_signal_url() const = 0;
};

}  // namespace qv::ports
