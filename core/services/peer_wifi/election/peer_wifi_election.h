// The direct Wi-Fi election: which lane two devices use and who hosts, decided
// by each device alone from both capability adverts and both device ids. The
// rule is symmetric: when one device elects Host, the other, running it on the
// same inputs, elects Join. When nothing works right now it says what each
// side would have to switch on.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/domain/sm/peer_wifi_link_table.h"
#include "core/wires/control/peer_wifi_messages.h"

namespace qv::peer_wifi {

// The role a device takes; logs print "Host", "Join", "Awdl".
using PeerWifiRole = sm::PeerWifiLane;
std::string_view role_text(PeerWifiRole role);

// The three direct lanes by their words "host-ap", "join-ap", "awdl".
enum class DirectLane : std::uint8_t { HostAp, JoinAp, Awdl };
std::string_view lane_word(DirectLane lane);

enum class NeedSide : std::uint8_t { Local, Peer };

// One side's status of one lane.
struct LaneStatus {
  enum class Kind : std::uint8_t { Available, Blocked, Unavailable };
  Kind kind = Kind::Unavailable;
  std::optional<std::string> reason;  // Blocked: "radio-off" or "permission-missing"
  std::string enable = "unassisted";  // Blocked: "auto", "system-prompt", "deep-link", "unassisted"
  friend bool operator==(const LaneStatus&, const LaneStatus&) = default;
};

// Available when the flag is set; blocked when it is not and the advert says
// "disabled" (unknown reason words give no reason, unknown or missing enable
// words "unassisted"); unavailable otherwise.
LaneStatus parse_peer_wifi_lane_adv(bool flag, const std::optional<wires::PeerWifiLaneAdv>& adv);

// One thing a side must switch on.
struct PeerWifiNeed {
  DirectLane lane = DirectLane::HostAp;
  NeedSide side = NeedSide::Local;
  std::optional<std::string> reason;
  std::string enable;
  friend bool operator==(const PeerWifiNeed&, const PeerWifiNeed&) = default;
};

struct PeerWifiElection {
  enum class Kind : std::uint8_t { Elected, Blocked, Impossible };
  Kind kind = Kind::Impossible;
  PeerWifiRole role = PeerWifiRole::Host;  // Elected, Blocked
  bool native_group = false;               // Elected, Blocked
  std::vector<PeerWifiNeed> needs;         // Blocked: never empty
  friend bool operator==(const PeerWifiElection&, const PeerWifiElection&) = default;
};

// The election of this device (advert `a`, id `id_a`) against the peer (`b`,
// `id_b`). Ids compare as byte strings; a proper prefix sorts first.
PeerWifiElection elect_peer_wifi(const wires::PeerWifiCapsAdv& a, const wires::PeerWifiCapsAdv& b,
                                 std::string_view id_a, std::string_view id_b);

// Whether forming in `role` costs this device its infrastructure Wi-Fi link.
// Join elects again to tell a native group (hostKeepsSta) from an ordinary one
// (joinKeepsSta); Awdl never costs it.
bool costs_station_link(PeerWifiRole role, const wires::PeerWifiCapsAdv& a, const wires::PeerWifiCapsAdv& b,
                        std::string_view id_a, std::string_view id_b);

}  // namespace qv::peer_wifi
