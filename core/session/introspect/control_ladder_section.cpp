#include "core/session/introspect/control_ladder_section.h"

#include <nlohmann/json.hpp>

#include "core/obs/snapshot/snapshot_names.h"
#include "core/obs/snapshot/snapshot_values.h"

namespace qv::introspect {

namespace snap = obs::snapshot;

std::string_view control_wire_class_name(ControlWireClass c) {
  switch (c) {
    case ControlWireClass::Ble: return "Ble";
    case ControlWireClass::ServerSignal: return "ServerSignal";
    case ControlWireClass::PeerWifi: return "PeerWifi";
    case ControlWireClass::Lan: return "Lan";
  }
  return "Ble";
}

nlohmann::json control_ladder_section(const ControlLadderRead& read) {
  nlohmann::json conns = nlohmann::json::array();
  for (const auto& c : read.authenticated_conns) {
    conns.push_back({{"conn_id", snap::short_id(c.conn_key)},
                     {"friend_authenticated", c.friend_authenticated},
                     {"peer", snap::short_id_or_null(c.paired_peer)},
                     {"post_pairing_listener_armed", c.post_pairing_listener_armed}});
  }
  nlohmann::json mirrors = nlohmann::json::array();
  for (const auto& p : read.peer_mirrors) {
    nlohmann::json classes = nlohmann::json::array();
    for (const auto& mirror : p.mirrors) {
      if (!mirror) continue;
      for (const auto& wire : *mirror) {
        if (wire.live) classes.push_back(control_wire_class_name(wire.wire_class));
      }
    }
    if (classes.empty()) continue;
    mirrors.push_back({{"live_wire_classes", std::move(classes)}, {"peer", snap::short_id(p.peer)}});
  }
  nlohmann::json section = {{"authenticated_conn_details", std::move(conns)},
                            {"ble_authenticated_conns", read.authenticated_conns.size()},
                            {"peer_mirrors", std::move(mirrors)}};
  return snap::snapshot_section(snap::kControlLadder, std::move(section));
}

}  // namespace qv::introspect
