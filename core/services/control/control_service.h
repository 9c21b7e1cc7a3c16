// The control service of the core session: what every sealed control line
// between trusted devices is keyed from. It holds this run's seal-salt half,
// the peers' recorded halves, joined salts and advert freshness, the
// cert-link keys, one send counter per peer and a small cache of control-seal
// contexts per peer (newest last; the newest is the peer's current context).
//
// A context is derived from (link secret, joined salts): the same pair gives
// the cached context back, a changed salt or secret a new one whose send
// counter continues the peer's, so no nonce is ever reused under a key.
//
// Thread-safe. Each table sits behind its own named lock; the only nesting is
// "control seal send counters" inside "control seal sessions", and an advert
// takes "control seal salts", "control seal advert half", "control seal
// advert fresh" in that order. No lock is held while the trust sources are
// asked.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/control_seal/control_seal_state.h"
#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/domain/named_mutex.h"
#include "core/domain/pair_state/pair_state_bounds.h"
#include "core/platform/clocks.h"
#include "core/services/control/trust_records.h"
#include "core/wires/control/control_message.h"

namespace qv::control {

inline constexpr std::string_view kControlLogTarget = "qv::svc::control";
inline constexpr std::size_t kSealSaltHalfSize = 16;

using ControlSealContext = std::shared_ptr<control_seal::ControlSealState>;
using SealSaltHalf = crypto::ByteArray<kSealSaltHalfSize>;

// The MAC part of a seal-salt advert.
struct AdvertMac {
  crypto::Bytes mac;
  std::uint64_t fresh = 0;
};

// What a cert-link authentication hands over for the peer.
struct CertLinkKeys {
  crypto::SecretBytes link_secret;  // 32 bytes
  crypto::Ed25519PublicKey peer_key{};
  crypto::Bytes binding_a, binding_b, binding_c;  // kept as given
};

class ControlService {
 public:
  ControlService(std::shared_ptr<TrustRecordSources> sources, SealSaltHalf own_half, const Clock& clock,
                 pair_state::PairStateBounds bounds = {});
  ControlService(const ControlService&) = delete;
  ControlService& operator=(const ControlService&) = delete;

  const SealSaltHalf& own_half() const { return own_half_; }

  // --- trust records -------------------------------------------------------
  void store_cert_link_keys(const std::string& peer, CertLinkKeys keys);
  void forget_cert_link_keys(std::string_view peer);
  // A copy of the peer's cert-link entry, its three strings as stored.
  std::optional<CertLinkKeys> cert_link_keys_of(std::string_view peer) const;
  // 0, 1 or 2 records: [pairing, cert link] with a pairing record, [cert link,
  // quick share] with a quick-share record, else [cert link]; absent ones
  // skipped.
  std::vector<TrustRecord> resolve_peer_trust_record(std::string_view peer, bool refresh_quick_share);

  // --- contexts ------------------------------------------------------------
  // The salts mixed into the peer's key for `link_secret`: the recorded ones
  // when the first matching record is a pairing or quick-share record, empty
  // for a cert link or a secret no record holds. None for a pairing record
  // whose peer's half has not come this run: a pairing key outlives the run
  // while the send counter starts at 0 in each, so only this run's salts keep
  // a key and counter from meeting again.
  std::optional<crypto::Bytes> control_seal_salts(std::string_view peer, crypto::KeyView link_secret);
  // The cached context for (peer, secret, current salts) moved to the end,
  // or a new one (the oldest of a full list dropped). The direction is 1 when
  // `local_key` is greater than `peer_key` as big-endian numbers, else 0.
  // None while control_seal_salts gives none: the peer's lines wait for its
  // seal-salt advert.
  std::optional<ControlSealContext> control_seal_context(const std::string& peer, crypto::KeyView link_secret,
                                                         const crypto::Ed25519PublicKey& local_key,
                                                         const crypto::Ed25519PublicKey& peer_key);
  // The newest cached context of the peer, else one derived from its first
  // trust record with `local_key`; none without a record, or while that
  // record's salts have not come.
  std::optional<ControlSealContext> current_control_seal_context(const std::string& peer,
                                                                 const crypto::Ed25519PublicKey& local_key);
  std::size_t cached_contexts(std::string_view peer) const;
  // Copies for the debug snapshot, in peer order: the joined salts of every
  // peer, then every cached context of every peer (oldest first) with the
  // salts it was keyed with.
  std::vector<std::pair<std::string, crypto::Bytes>> salts_table() const;
  std::vector<std::tuple<std::string, crypto::Bytes, ControlSealContext>> contexts_table() const;

  // --- seal-salt adverts ---------------------------------------------------
  // Records a peer's half (empty when the advert carried none); a change of a
  // paired peer's recorded half needs a MAC that verifies and a `fresh` above
  // the last one, else it is refused and "control_seal.advert_mac_rejected"
  // counted.
  void handle_seal_salt_advert(const std::string& peer, crypto::ByteView peer_half, std::optional<AdvertMac> mac);
  // This device's advert to the peer: with a MAC under the pairing key (or
  // the live quick-share session's key) and `fresh` = now when the peer has
  // one, else the half alone.
  wires::SealSalt own_seal_salt_advert(std::string_view peer, const crypto::Ed25519PublicKey& own_device_pub);
  // The joined salts recorded for the peer (empty when none).
  crypto::Bytes recorded_salts(std::string_view peer) const;
  bool has_advert_half(std::string_view peer) const;
  std::optional<std::uint64_t> advert_fresh(std::string_view peer) const;

  // Drops the peer's cached contexts, salts, advert half and freshness, in
  // that order, each under its own lock.
  void drop_peer_control_state(std::string_view peer);

 private:
  struct CachedContext {
    crypto::Bytes salts;
    ControlSealContext context;
    crypto::Sha256Digest fingerprint{};
  };
  struct CertLinkEntry {
    crypto::SecretBytes link_secret;
    crypto::Ed25519PublicKey peer_key{};
    crypto::Bytes binding_a, binding_b, binding_c;
  };
  template <class V>
  using PeerMap = std::map<std::string, V, std::less<>>;

  std::shared_ptr<TrustRecordSources> sources_;
  const SealSaltHalf own_half_;
  const Clock& clock_;
  const pair_state::PairStateBounds bounds_;

  NamedMutex<PeerMap<CertLinkEntry>> cert_links_{"cert link keys"};
  NamedMutex<PeerMap<crypto::Bytes>> salts_{"control seal salts lock"};
  NamedMutex<PeerMap<crypto::Bytes>> halves_{"control seal advert half lock"};
  NamedMutex<PeerMap<std::uint64_t>> fresh_{"control seal advert fresh lock"};
  NamedMutex<PeerMap<control_seal::SendCounter>> counters_{"control seal send counters"};
  NamedMutex<PeerMap<std::vector<CachedContext>>> sessions_{"control seal sessions"};
};

// One control line sealed under `context` for `lane`: the "sealed" message
// carrying the base64url frame. Fails with the codec's encode error.
Result<wires::ControlMessage> seal_control_message(control_seal::ControlSealState& context,
                                                   const wires::ControlMessage& msg,
                                                   const wire::LaneId& lane = wire::kNoLane);
// Opens a "sealed" message under `context` (direction and replay checks
// included) and decodes the line inside.
Result<wires::ControlMessage> open_sealed_control_message(control_seal::ControlSealState& context,
                                                          const wires::ControlMessage& sealed);

}  // namespace qv::control
