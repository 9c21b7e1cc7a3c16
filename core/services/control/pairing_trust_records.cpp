/*
 * Adapts the live pairing state and an optional quick-share lookup to the trust-record interface.
 */
#include "core/services/control/pairing_trust_records.h"

#include "core/services/pairing/live_pairing_state.h"

namespace qv::control {

std::optional<TrustRecord> PairingTrustRecords::pairing_record(std::string_view peer) {
  auto rec = state_->lookup_pairing_record(peer);
  // A pairing key of any other length counts as no record, so callers can rely on the secret's
  // size.
  if (!rec || rec->pairing_key.size() != crypto::kKeySize) return std::nullopt;
  return TrustRecord{TrustRecordKind::Pairing, std::move(rec->pairing_key), rec->peer_device_pub};
}

std::optional<TrustRecord> PairingTrustRecords::quick_share_record(std::string_view peer, bool refresh) {
  // Calling an empty std::function would throw.
  if (!quick_) return std::nullopt;
  return quick_(peer, refresh);
}

}  // namespace qv::control
