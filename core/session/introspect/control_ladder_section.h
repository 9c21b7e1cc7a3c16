// The "control_ladder" section: the control engine's authenticated BLE
// connections and its peer control mirrors.
//
// The control engine registers a provider that fills ControlLadderRead: the
// authenticated connection list copied under "ble_authenticated_conns lock"
// (list order), each entry's armed flag from the post-pairing cancel set
// copied under "post_pairing_cancels lock", and its paired peer from
// `paired_peer_of_conn` asked after both are released; then, under
// "peer_control_mirrors lock", each peer's mirrors with their wires read
// under each mirror's "mirror wires lock".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qv::introspect {

struct AuthenticatedConnRead {
  std::string conn_key;
  bool friend_authenticated = false;         // the entry carries a friend authentication
  std::optional<std::string> paired_peer;    // paired_peer_of_conn
  bool post_pairing_listener_armed = false;  // the key is in the post-pairing cancel set
};

enum class ControlWireClass : std::uint8_t { Ble = 0, ServerSignal = 1, PeerWifi = 2, Lan = 3 };
// "Ble", "ServerSignal", "PeerWifi" or "Lan".
std::string_view control_wire_class_name(ControlWireClass c);

struct ControlWireRead {
  ControlWireClass wire_class = ControlWireClass::Ble;
  bool live = false;
};

struct PeerMirrorsRead {
  std::string peer;
  // One per weak mirror reference, in order; none when the mirror is gone.
  std::vector<std::optional<std::vector<ControlWireRead>>> mirrors;
};

struct ControlLadderRead {
  std::vector<AuthenticatedConnRead> authenticated_conns;
  std::vector<PeerMirrorsRead> peer_mirrors;
};

// {"authenticated_conn_details":[{"conn_id","friend_authenticated","peer","post_pairing_listener_armed"}],
//  "ble_authenticated_conns","name":"control_ladder","peer_mirrors":[{"live_wire_classes","peer"}]}
// A peer appears under "peer_mirrors" only with at least one live wire.
nlohmann::json control_ladder_section(const ControlLadderRead& read);

}  // namespace qv::introspect
