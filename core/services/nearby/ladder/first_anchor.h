// The first control anchor to a peer, for exchanges that need any control
// line but no send (the seed-epoch exchange, for one): the anchor rungs in
// ladder order, the first that opens wins.
#pragma once

#include <string_view>

#include "core/domain/error.h"
#include "core/services/nearby/ladder/anchor_rungs.h"

namespace qv::nearby {

class NearbyHost;

// The open anchor, or: a BLE rung's error when the peer has no pairing peers
// entry to fall back on, a LAN rung's when no BLE handle is on record, a
// server rung's; PeerNotReachable "peer {id} is not reachable right now (no
// LAN, BLE, or server route)" when every rung was skipped or dropped.
Result<AnchorHandle> open_first_anchor(NearbyHost& host, std::string_view peer, const BlockOn& block_on,
                                       const RungBounds& bounds = {});

}  // namespace qv::nearby
