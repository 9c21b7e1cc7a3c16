#include "core/session/introspect/ble_wire_section.h"

#include <nlohmann/json.hpp>

#include "core/obs/snapshot/snapshot_names.h"
#include "core/obs/snapshot/snapshot_values.h"

namespace qv::introspect {

namespace snap = obs::snapshot;

nlohmann::json ble_wire_section(const BleWireRead& read) {
  nlohmann::json conns = nlohmann::json::array();
  for (const auto& c : read.live_conns) {
    conns.push_back({{"ble_peer_seal_half",
                      c.peer_seal_half ? nlohmann::json(snap::fingerprint(*c.peer_seal_half)) : nlohmann::json(nullptr)},
                     {"conn_id", snap::short_id(c.conn_key)},
                     {"negotiated_mtu", c.negotiated_mtu},
                     {"peer", snap::short_id_or_null(c.paired_peer)}});
  }
  nlohmann::json reconnect = nlohmann::json::array();
  for (const auto& r : read.reconnect_peers) {
    reconnect.push_back({{"attempts", r.attempts},
                         {"connected", r.connected},
                         {"dialing", r.dialing},
                         {"peer", snap::short_id(r.peer)}});
  }
  nlohmann::json section = {{"live_conns", std::move(conns)}, {"reconnect_peers", std::move(reconnect)}};
  return snap::snapshot_section(snap::kBleWire, std::move(section));
}

}  // namespace qv::introspect
