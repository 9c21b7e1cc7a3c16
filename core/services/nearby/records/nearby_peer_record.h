// What a paired or quick-share peer is to this device, in the one form the
// nearby send and receive read: the keys the pairing (or the quick share's
// own exchange) authenticated, and the texts shown for the peer. Quick-share
// records come from the quick-share runtime through QuickShareRecordSource;
// without one only pairing records match.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"

namespace qv::nearby {

struct NearbyPeerRecord {
  bool quick_share = false;  // false: a pairing record
  std::string peer_device_id;  // 64 lowercase hex, SHA-256 of peer_device_pub
  std::string peer_name;
  std::string peer_device_type;
  crypto::SecretBytes pairing_key;  // 32 bytes: the link secret
  crypto::Ed25519PublicKey peer_device_pub{};
  crypto::X25519PublicKey peer_eph_pub{};  // the peer's ephemeral key the pairing authenticated
  crypto::X25519PublicKey own_eph_pub{};   // this device's, which its hellos carry
  crypto::ByteArray<32> peer_tls_fp{};     // the pinned fingerprint of the peer's data plane
  crypto::ByteArray<32> transcript_hash{};  // the binding value of the transfer key

  NearbyPeerRecord clone() const {
    return NearbyPeerRecord{quick_share,     peer_device_id, peer_name,   peer_device_type, pairing_key.clone(),
                            peer_device_pub, peer_eph_pub,   own_eph_pub, peer_tls_fp,      transcript_hash};
  }
};

// The live quick-share records, as the quick-share runtime keeps them. Called
// with no lock of the nearby service held; thread-safe.
class QuickShareRecordSource {
 public:
  virtual ~QuickShareRecordSource() = default;
  // The live record of the peer (stale ones pruned first), or none.
  virtual std::optional<NearbyPeerRecord> quick_share_record(std::string_view peer_device_id) = 0;
  // Every live record.
  virtual std::vector<NearbyPeerRecord> live_quick_share_records() = 0;
  // The LAN control address ("ip:port") the peer's session was made from.
  virtual std::optional<std::string> quick_share_lan_address(std::string_view peer_device_id) {
    (void)peer_device_id;
    return std::nullopt;
  }
  // The peer's session ended a short while ago (a send to it is refused as
  // ended, not as a stranger's).
  virtual bool recently_ended(std::string_view peer_device_id) {
    (void)peer_device_id;
    return false;
  }
};

}  // namespace qv::nearby
