// The kind of a control wire, which is also its rank in a control mirror:
// a higher kind is preferred. The debug names appear in logs and in the
// introspection snapshot.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv::nearby {

enum class WireKind : std::uint8_t { Ble = 0, ServerSignal = 1, PeerWifi = 2, Lan = 3 };

constexpr std::string_view wire_kind_name(WireKind k) {
  switch (k) {
    case WireKind::Ble: return "Ble";
    case WireKind::ServerSignal: return "ServerSignal";
    case WireKind::PeerWifi: return "PeerWifi";
    case WireKind::Lan: return "Lan";
  }
  return "Ble";
}

// An anchor's class byte (0 BLE, 1 the server relay, 3 LAN) as a wire kind;
// an unknown byte counts as the server relay, the kind with no preference
// over a real direct wire.
constexpr WireKind wire_kind_of_class(std::uint8_t cls) {
  return cls <= 3 ? static_cast<WireKind>(cls) : WireKind::ServerSignal;
}

}  // namespace qv::nearby
