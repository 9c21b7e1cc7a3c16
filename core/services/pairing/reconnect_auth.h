// Reconnect authentication: the challenge, proof and confirm by which a
// device that dials a paired peer, and the peer it dialed, each prove they
// hold the pair's pairing key before the link is served. Every proof is
// HMAC-SHA256 under the pairing key over its label and its fields.
//
// The dialed side (the responder) answers a challenge with a proof, but it
// attributes the link to the peer, hands over its seal salt, kicks the
// pair-state outbox, marks the link authenticated and adopts it only once the
// dialer's confirm verifies: a radio that replays someone's challenge gets a
// proof it cannot use and nothing else. Challenges are exactly 16 bytes.
//
// Thread-safe: the challenge table sits behind "ble reconnect challenges
// lock", taken for lookups and updates only; the port is called without it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "core/domain/error.h"
#include "core/domain/named_mutex.h"
#include "core/services/pairing/live_pairing_state.h"
#include "core/wires/control/control_message.h"

namespace qv::pairing {

inline constexpr std::size_t kReconnectChallengeSize = 16;
inline constexpr std::size_t kMaxReconnectEntries = 100;

// What the exchange asks of the BLE link; each call is one step's effect.
class ReconnectLinkPort {
 public:
  virtual ~ReconnectLinkPort() = default;
  // Writes on the conn; nothing when the conn has no raw link.
  virtual void send(const std::string& conn, const wires::ControlMessage& m) = 0;
  virtual bool conn_live(const std::string& conn) = 0;
  // The link behind `peer_key` belongs to `device_id`.
  virtual void note_conn_peer(const std::string& peer_key, const std::string& device_id) = 0;
  virtual void send_seal_salt(const std::string& conn, const std::string& device_id) = 0;
  virtual void check_reconnect_auth(const std::string& device_id, const std::string& conn) = 0;
  virtual void kick_pair_state_outbox(const std::string& device_id, const std::string& conn) = 0;
  virtual void mark_authenticated(const std::string& conn, const std::string& device_id) = 0;
  virtual bool is_authenticated(const std::string& conn) = 0;
  // Responder: adopt the link for the peer (post-pairing listener, standby).
  virtual void adopt(const std::string& conn, const std::string& device_id) = 0;
  // Initiator: the follow-ups of an accepted proof (link state, standby,
  // pair-state check).
  virtual void initiator_authenticated(const std::string& conn, const std::string& device_id) = 0;
};

// HMAC-SHA256(key, label · fields), the three proofs of the exchange.
crypto::Sha256Digest reconnect_opener_proof(crypto::KeyView key, std::string_view claimed_id, crypto::ByteView challenge);
crypto::Sha256Digest reconnect_auth_proof(crypto::KeyView key, crypto::ByteView initiator_challenge);
crypto::Sha256Digest reconnect_confirm_proof(crypto::KeyView key, std::string_view initiator_id,
                                             crypto::ByteView initiator_challenge, crypto::ByteView responder_challenge);
crypto::Sha256Digest link_opener_proof(crypto::KeyView key, std::string_view claimed_id, crypto::ByteView nonce);

class ReconnectAuth {
 public:
  ReconnectAuth(std::shared_ptr<LivePairingState> state, std::function<std::optional<std::string>()> own_device_id,
                ReconnectLinkPort& port)
      : state_(std::move(state)), own_id_(std::move(own_device_id)), port_(port) {}

  // The pairing key for the peer; none for this device itself or without a
  // record.
  std::optional<crypto::SecretBytes> reconnect_key_for(std::string_view device_id) const;

  // Initiator: a dialed link to a paired peer came up.
  void send_reconnect_challenge(const std::string& conn, const std::string& peer_id);
  // Responder. Protocol "reconnect-challenge from a peer with no proven
  // pairing record — sent unknown-peer NACK" after sending "unknown-peer".
  Status on_reconnect_challenge(const std::string& conn, const std::string& peer_key,
                                const wires::ReconnectChallenge& m);
  // Initiator: the peer's proof.
  void on_reconnect_proof(const std::string& conn, const std::string& peer_id, const wires::ReconnectProof& m);
  // Responder: the dialer's confirm.
  void on_reconnect_confirm(const std::string& conn, const wires::ReconnectConfirm& m);

  // The link nonce this device offered on the conn (for the link opener).
  bool note_link_nonce(const std::string& conn, const Id16& nonce);
  std::optional<Id16> take_link_nonce(const std::string& conn);
  // Draws and records a link nonce for the conn; none when a challenge of
  // either side is open on it or the table is full of live conns.
  std::optional<Id16> offer_link_nonce(const std::string& conn);
  // A challenge of either side waits on the conn.
  bool challenge_open(const std::string& conn) const;
  // The conn ended: its entry goes.
  void forget(const std::string& conn);
  // The peer proves it holds the key of `claimed_device_id` over the nonce
  // this device offered on the conn (used at most once, whatever the
  // outcome). On success the conn is attributed and the seal salt sent.
  bool on_link_opener(const std::string& conn, const std::string& peer_key, const wires::LinkOpener& m);
  // This device's opener over the peer's nonce; none without a key or an id.
  std::optional<wires::LinkOpener> make_link_opener(const std::string& device_id, const Id16& nonce) const;

  std::size_t entries() const;

 private:
  struct InitiatorEntry {
    Id16 initiator_challenge{};
  };
  struct ResponderEntry {
    std::string claimed_device_id;
    std::string peer_key;
    Id16 initiator_challenge{};
    Id16 responder_challenge{};
  };
  struct LinkNonceEntry {
    Id16 nonce{};
  };
  using Entry = std::variant<InitiatorEntry, ResponderEntry, LinkNonceEntry>;
  using Table = std::unordered_map<std::string, Entry>;

  // Applies the capacity rule and inserts; false when full of live conns.
  bool insert(const std::string& conn, Entry e);

  std::shared_ptr<LivePairingState> state_;
  std::function<std::optional<std::string>()> own_id_;
  ReconnectLinkPort& port_;
  NamedMutex<Table> table_{"ble reconnect challenges lock"};
};

}  // namespace qv::pairing
