// The anchor rungs a send's control anchor may ride, and the class each anchor
// carries with it. A rung names how the ladder reaches the peer (its list
// order, its skip reasons); the class names the wire the anchor became, which
// is what a control mirror ranks wires by: BLE 0, the server relay 1, the LAN
// control line 3.
#pragma once

#include <cstdint>

namespace qv::nearby {

enum class AnchorRung : std::uint8_t {
  Ble = 0,
  Lan = 1,
  Server = 2,         // the signalling relay, toward devices of this account only
  ServerAnyPeer = 3,  // the signalling relay, toward any peer
};

// Any rung value of this or more ends a rung list.
inline constexpr std::uint8_t kAnchorRungEnd = 5;

// The class byte of an anchor (a control mirror's wire kind).
using AnchorClass = std::uint8_t;
inline constexpr AnchorClass kAnchorClassBle = 0;
inline constexpr AnchorClass kAnchorClassServer = 1;
inline constexpr AnchorClass kAnchorClassLan = 3;

// The class of the anchor a rung opens.
constexpr AnchorClass anchor_class_of(AnchorRung r) {
  switch (r) {
    case AnchorRung::Ble: return kAnchorClassBle;
    case AnchorRung::Lan: return kAnchorClassLan;
    case AnchorRung::Server:
    case AnchorRung::ServerAnyPeer:
      return kAnchorClassServer;
  }
  return kAnchorClassServer;
}

// "Ble", "Lan", "Server", "ServerAnyPeer": the rung's name in log fields.
constexpr const char* anchor_rung_name(AnchorRung r) {
  switch (r) {
    case AnchorRung::Ble: return "Ble";
    case AnchorRung::Lan: return "Lan";
    case AnchorRung::Server: return "Server";
    case AnchorRung::ServerAnyPeer: return "ServerAnyPeer";
  }
  return "End";
}

}  // namespace qv::nearby
