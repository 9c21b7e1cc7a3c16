// Whether a peer is paired with this device now: its pairing record is held
// and it is not in the unpair guard. A quick share is no pairing: its record
// neither counts here nor is touched (a lookup through the nearby peer
// record would reset its idle timer).
#pragma once

#include <string_view>

#include "core/services/nearby/nearby_host.h"

namespace qv::sessions {

inline bool has_live_pairing(nearby::NearbyHost& host, std::string_view peer) {
  return host.has_pairing_record(peer) && !host.is_paired_peer(peer);
}

}  // namespace qv::sessions
