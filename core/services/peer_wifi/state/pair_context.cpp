/*
 * Writes the session id as text, two hexadecimal characters a byte.
 */
#include "core/services/peer_wifi/state/pair_context.h"

#include "core/domain/crypto/hex.h"

namespace qv::peer_wifi {

std::string PeerWifiPairContext::session_text() const { return crypto::hex_lower(session_id); }

}  // namespace qv::peer_wifi
