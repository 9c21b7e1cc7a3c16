// Messages of a friend's BLE dial, the path negotiation of a running
// transfer, friend requests between nearby devices and enrollment lines over
// a link that is already up. The quick-share end is in carrier_messages.h.
// See control_fields.h for how fields are described.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/wires/control/control_fields.h"
#include "core/wires/control/control_kind.h"
#include "core/wires/control/control_values.h"
#include "core/wires/control/peer_wifi_messages.h"

namespace qv::wires {

// "friend-dial": the first line on a fresh BLE connection to a friend's
// device: a minted session id and the dialer's 16-hex friend-dial tag.
struct FriendDial {
  static constexpr ControlKind kKind = ControlKind::FriendDial;
  std::string session_id;
  std::string tag;
  static constexpr auto fields() {
    return std::tuple{field("sessionId", &FriendDial::session_id), field("tag", &FriendDial::tag)};
  }
  bool operator==(const FriendDial&) const = default;
};

// What a transfer holds: its number of files and their total size.
struct PathSwitchSummary {
  std::uint32_t count = 0;
  std::uint64_t bytes = 0;
  static constexpr auto fields() {
    return std::tuple{field("count", &PathSwitchSummary::count), field("bytes", &PathSwitchSummary::bytes)};
  }
  bool operator==(const PathSwitchSummary&) const = default;
};

// "path-switch": the lane the sender wants the transfer on ("lan-direct",
// "peer-wifi" or "server-p2p"; the codec checks only lengths), its other
// lanes, and optionally its capabilities, a summary and a short why.
struct PathSwitch {
  static constexpr ControlKind kKind = ControlKind::PathSwitch;
  std::string session_id;
  std::string path;
  std::string reason;
  std::uint32_t seq = 0;
  std::vector<std::string> offers;
  std::optional<PeerWifiCapsAdv> caps;
  std::optional<PathSwitchSummary> summary;
  std::optional<std::string> why;
  static constexpr auto fields() {
    return std::tuple{field("sessionId", &PathSwitch::session_id),
                      field("path", &PathSwitch::path),
                      field("reason", &PathSwitch::reason),
                      field("seq", &PathSwitch::seq),
                      field("offers", &PathSwitch::offers, Presence::OmitEmpty),
                      field("caps", &PathSwitch::caps, Presence::Optional),
                      field("summary", &PathSwitch::summary, Presence::Optional),
                      field("why", &PathSwitch::why, Presence::Optional)};
  }
  bool operator==(const PathSwitch&) const = default;
};

// "path-hold": the other side is asking its user; hold the negotiation clock.
// Sent only on sealed lines.
struct PathHold {
  static constexpr ControlKind kKind = ControlKind::PathHold;
  std::string session_id;
  static constexpr auto fields() { return std::tuple{field("sessionId", &PathHold::session_id)}; }
  bool operator==(const PathHold&) const = default;
};

// "friend-ask": a friend request between paired nearby devices. handle,
// account_id and proof are "" when missing and left out when empty.
struct FriendAsk {
  static constexpr ControlKind kKind = ControlKind::FriendAsk;
  FriendAskKind kind = FriendAskKind::Ask;
  std::string handle;
  std::string account_id;
  std::string proof;
  std::optional<std::string> reason;
  static constexpr auto fields() {
    return std::tuple{field("kind", &FriendAsk::kind),
                      field("handle", &FriendAsk::handle, Presence::OmitEmpty),
                      field("accountId", &FriendAsk::account_id, Presence::OmitEmpty),
                      field("proof", &FriendAsk::proof, Presence::OmitEmpty),
                      field("reason", &FriendAsk::reason, Presence::Optional)};
  }
  bool operator==(const FriendAsk&) const = default;
};

// "link-enroll": one enrollment line carried verbatim over an existing link.
struct LinkEnroll {
  static constexpr ControlKind kKind = ControlKind::LinkEnroll;
  std::string session_id;
  std::string line;
  static constexpr auto fields() {
    return std::tuple{field("sessionId", &LinkEnroll::session_id), field("line", &LinkEnroll::line)};
  }
  bool operator==(const LinkEnroll&) const = default;
};

}  // namespace qv::wires
