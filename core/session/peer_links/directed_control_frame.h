// Whether a sealed control frame was sealed for this device under one of the
// peer's trust records: the post-pairing key search tries each record of the
// peer in turn and takes the first that answers true.
#pragma once

#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/services/control/trust_records.h"

namespace qv::control {
class ControlService;
}

namespace qv::session {

// Keys the frame from the record's link secret and the peer's current
// control-seal salts, then opens it. True only when it opens and carries the
// peer's direction byte as seen from here: 1 when this device's key is not
// greater than the peer's, 0 when it is greater (a frame of our own stream,
// reflected back, is refused).
bool open_directed_control_frame(control::ControlService& control, std::string_view peer,
                                 const control::TrustRecord& candidate, crypto::ByteView frame,
                                 const crypto::Ed25519PublicKey& own_key);

}  // namespace qv::session
