// The ranking rules of the path pick, apart from its waits: which lanes are
// usable now, the forced modes, the carried failed lanes, why the internet is
// proposed, whether the send may start on the internet unasked, and the error
// when no lane is left.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/domain/error.h"
#include "core/services/nearby/anchor_rung.h"
#include "core/services/sessions/session_types/session_types.h"
#include "core/wires/control/session_setup_messages.h"

namespace qv::sessions::guidance {

// Guidance lanes (lan-direct, peer-wifi, server-p2p) in insertion order.
using LaneList = std::vector<GuidedLane>;

// The lane with the lowest code, whatever the order; none for an empty list.
std::optional<GuidedLane> best_ranked(const LaneList& lanes);

// This device offers a server candidate and the peer listed one of kind
// exactly "server-p2p".
bool both_offer_server(const std::optional<wires::Candidate>& server_candidate,
                       const std::vector<wires::Candidate>& peer_candidates);

// lan-direct when the setup probe confirmed, server-p2p when both offer it,
// peer-wifi when the direct Wi-Fi election answered Ready.
LaneList rank_lanes(bool probe_confirmed, bool both_server, bool election_ready);

// What the environment's forced modes make of the pick: go on, answer the
// server path at once, or fail (Transport, with the switch's text).
enum class ForcedMode { None, ServerP2pNow };
Result<ForcedMode> forced_mode(bool force_webrtc, bool relay_only, bool both_server);

// Removes the carried failed lanes from both lists, unless every listed lane
// failed before: then both stay as they are.
void drop_failed_lanes(LaneList& offered, LaneList& ranked, const LaneList& dropped);

// "wifi-off", "no-network", "not-reachable", or none.
std::optional<std::string_view> internet_why(bool direct_radio_off, bool has_lan_host, bool setup_probe_failed);

// The send may start on the internet without asking: every offered lane is
// server-p2p, no earlier attempt offered more, and no lane failed before.
bool start_unasked(const LaneList& offered, bool offered_beyond_internet, const LaneList& dropped);

// The error of a pick left without a lane: the setup probe's error, else
// "no LAN candidate confirmed a data path"; a Transport error gets the prefix
// "no local data path: " (and before it "no direct link possible: " when the
// election answered Impossible on a BLE anchor).
QvError no_lane_error(std::optional<QvError> setup_probe_error, bool election_impossible, nearby::AnchorRung anchor);

}  // namespace qv::sessions::guidance
