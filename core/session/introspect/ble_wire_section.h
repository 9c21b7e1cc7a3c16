// The "ble_wire" section: the BLE link router's live connections and the
// auto-reconnect set. Seal halves appear only as fingerprints.
//
// The BLE link registers a provider that fills BleWireRead: under "ble_inbound
// lock" it takes a reference to the link router, if one is running; with one,
// it copies each connection under the router's "ble conns lock" and asks
// `paired_peer_of_conn` after releasing it; then it copies the auto-reconnect
// set under "ble reconnect peers lock". No router: no connections.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/crypto/bytes.h"

namespace qv::introspect {

struct BleConnRead {
  std::string conn_key;
  std::uint16_t negotiated_mtu = 0;
  std::optional<crypto::Bytes> peer_seal_half;  // none: not received on this connection
  std::optional<std::string> paired_peer;       // paired_peer_of_conn
};

struct BleReconnectRead {
  std::string peer;
  std::uint32_t attempts = 0;
  bool connected = false;
  bool dialing = false;
};

struct BleWireRead {
  std::vector<BleConnRead> live_conns;
  std::vector<BleReconnectRead> reconnect_peers;
};

// {"live_conns":[{"ble_peer_seal_half","conn_id","negotiated_mtu","peer"}],"name":"ble_wire",
//  "reconnect_peers":[{"attempts","connected","dialing","peer"}]}
nlohmann::json ble_wire_section(const BleWireRead& read);

}  // namespace qv::introspect
