// The ways this device trusts a peer, in order of precedence, and where the
// control service reads them: the peer's pairing record, the cert-link keys
// a certificate-authenticated BLE link stored, and the peer's quick-share
// record. Each carries the link secret the peer's control seal is keyed from
// and the peer's 32-byte key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"

namespace qv::control {

enum class TrustRecordKind : std::uint8_t { Pairing = 0, QuickShare = 1, CertLink = 2 };

struct TrustRecord {
  TrustRecordKind kind = TrustRecordKind::Pairing;
  crypto::SecretBytes link_secret;  // 32 bytes
  crypto::Ed25519PublicKey peer_key{};
};

// The pairing and quick-share records as the pairing service holds them.
// Called with no control-service lock held; may take the pairing locks.
class TrustRecordSources {
 public:
  virtual ~TrustRecordSources() = default;
  // The peer's pairing record (pairing key, peer device key), or none.
  virtual std::optional<TrustRecord> pairing_record(std::string_view peer) = 0;
  // The peer's quick-share record; with `refresh` stale records are pruned
  // first and the found one's last-seen time is refreshed.
  virtual std::optional<TrustRecord> quick_share_record(std::string_view peer, bool refresh) = 0;
};

// No records at all (a core without pairing).
class NoTrustRecords final : public TrustRecordSources {
 public:
  std::optional<TrustRecord> pairing_record(std::string_view) override { return std::nullopt; }
  std::optional<TrustRecord> quick_share_record(std::string_view, bool) override { return std::nullopt; }
};

}  // namespace qv::control
