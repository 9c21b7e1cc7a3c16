// A verified pairing (a pairing record's, or a quick share's) in the form the
// nearby send and receive read.
#pragma once

#include "core/services/nearby/records/nearby_peer_record.h"
#include "core/services/pairing/pairing_types.h"

namespace qv::nearby {

NearbyPeerRecord nearby_peer_record_of(const pairing::VerifiedPairing& v);

}  // namespace qv::nearby
