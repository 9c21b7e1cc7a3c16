/*
 * Tests one trust record against a sealed frame: it derives the key from the record's secret and
 * the salts, opens the frame, then checks which side sent it.
 */
#include "core/session/peer_links/directed_control_frame.h"

#include <algorithm>

#include "core/control_seal/control_seal_frame.h"
#include "core/domain/wire/key/control_seal_key.h"
#include "core/services/control/control_service.h"

namespace qv::session {

bool open_directed_control_frame(control::ControlService& control, std::string_view peer,
                                 const control::TrustRecord& candidate, crypto::ByteView frame,
                                 const crypto::Ed25519PublicKey& own_key) {
  // Before the salts come no frame is sealed under this record.
  const std::optional<crypto::Bytes> salts = control.control_seal_salts(peer, candidate.link_secret.key());
  if (!salts) return false;
  const crypto::SecretBytes key = wire::control_seal_key(candidate.link_secret.key(), *salts);
  // Compares the keys byte by byte. Equal keys give false, so such a pair expects direction 1.
  const bool own_greater = std::lexicographical_compare(candidate.peer_key.begin(), candidate.peer_key.end(),
                                                        own_key.begin(), own_key.end());
  auto opened = control_seal::open_sealed_control_frame(key.key(), frame);
  if (!opened) return false;
  // With own key 3 and peer key 2, own_greater is true: direction 0 is accepted and 1 refused.
  return opened->direction == 1 ? !own_greater : own_greater;
}

}  // namespace qv::session
