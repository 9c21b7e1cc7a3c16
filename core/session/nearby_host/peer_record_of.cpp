/*
 * Fills a new record from a pairing it leaves unchanged; only the device id is derived.
 */
#include "core/session/nearby_host/peer_record_of.h"

namespace qv::nearby {

NearbyPeerRecord nearby_peer_record_of(const pairing::VerifiedPairing& v) {
  NearbyPeerRecord r;
  // Computed from the same public key stored below, so id and key agree.
  r.peer_device_id = pairing::device_id_of(v.peer_device_pub);
  r.peer_name = v.peer_name;
  r.peer_device_type = v.peer_device_type;
  // `v` is const, so its key is cloned, not moved out.
  r.pairing_key = v.pairing_key.clone();
  r.peer_device_pub = v.peer_device_pub;
  r.peer_eph_pub = v.peer_eph_pub;
  r.own_eph_pub = v.own_eph_pub;
  r.peer_tls_fp = v.peer_tls_fp;
  r.transcript_hash = v.transcript_hash;
  return r;
}

}  // namespace qv::nearby
