// What the BLE link asks of the rest of the core, one small interface per
// question, so the link runs alone in tests and the services that answer them
// (pairing, quick share, enrollment, the control-line dispatcher, discovery)
// plug in when they arrive.
//
// Every interface may be called from the radio's queue or from a runtime
// task; none may block on the network or call back into the link while it
// holds a lock of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <array>

#include <boost/asio/awaitable.hpp>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/wires/control/control_message.h"
#include "core/wires/control/link_messages.h"
#include "core/wires/control/peer_tier.h"

namespace qv::ports {
class BleRawConnection;
}

namespace qv::ble {

using BleRawConn = ports::BleRawConnection;

// Whether a peer is known, and how: the pairing records, the roster, the
// contacts, revocations, the unpair guard and running transfers.
class PeerTrustPort {
 public:
  virtual ~PeerTrustPort() = default;
  // Same-account, friend or paired; none for every other device.
  virtual std::optional<wires::PeerTier> peer_tier(std::string_view device_id) = 0;
  // The account lists the device as revoked.
  virtual bool is_revoked(std::string_view device_id) = 0;
  // This account's rotation chain removed the device. May read the disk.
  virtual bool removed_by_rotation_chain(std::string_view device_id) = 0;
  // The device was unpaired (the unpair guard).
  virtual bool is_unpaired(std::string_view device_id) = 0;
  // The highest `peer_transfer` state of the device's rows, `fallback` when
  // it has none; 3: an accepted transfer runs.
  virtual std::uint8_t transfer_state(std::string_view device_id, std::uint8_t fallback) = 0;
  // The `peer_transfer` table's answer to the dial query vouches for the device.
  virtual bool transfer_vouches(std::string_view device_id) = 0;
  // The device holds a live quick-share session.
  virtual bool is_quick_share_peer(std::string_view device_id) = 0;
  // A pairing dialed over this conn is in flight (the pairing services
  // answer; none runs without them).
  virtual bool pairing_running_on(std::string_view conn_id) {
    (void)conn_id;
    return false;
  }
};

// The answer for a core that knows nobody: no tier, nothing revoked, no transfer.
class UnknownPeers final : public PeerTrustPort {
 public:
  std::optional<wires::PeerTier> peer_tier(std::string_view) override { return std::nullopt; }
  bool is_revoked(std::string_view) override { return false; }
  bool removed_by_rotation_chain(std::string_view) override { return false; }
  bool is_unpaired(std::string_view) override { return false; }
  std::uint8_t transfer_state(std::string_view, std::uint8_t fallback) override { return fallback; }
  bool transfer_vouches(std::string_view) override { return false; }
  bool is_quick_share_peer(std::string_view) override { return false; }
};

// A link handed to the service that serves its first line's family. The
// receiver owns the link from here: it reads the raw conn's next lines and
// ends the link (`release` on the link) when it has no use for it.
struct LinkHandoff {
  std::string conn_id;
  std::string peer_key;
  std::string first_line;
  std::shared_ptr<BleRawConn> raw;
  // Monotonic ms by which a conversation handed on here must have finished
  // (a pairing on a reused conn gets the consent budget); none: no bound.
  std::optional<std::uint64_t> answer_by_ms{};
};

// A central link this device dialed, offered to the flows that waited for
// it (a typed quick-share code, an account invite, a pairing, an enrollment).
struct DialedLink {
  std::string conn_id;
  std::string peer_key;
  std::shared_ptr<BleRawConn> raw;  // null when the conn could not be registered
};

// A pairing parked until the link its dial brings lands (the control plane's
// table, keyed by the address the pairing dials).
struct PendingBlePairing {
  std::string pairing_id;
  // Below 5 while the link has not landed; above 4 the pairing was
  // cancelled, and a link that lands for it is closed.
  std::uint8_t stage = 0;
  // Lifts the block a cancelled record of the same key puts on a new one.
  bool replace = false;
  // Set for a quick-share rendezvous: the session it serves.
  std::optional<std::string> quick_share_session;
};

// One receiver per service. Called on a runtime task or the radio's queue;
// must return soon (long work goes onto a task of its own). The defaults are
// what a core without the service answers: nothing waits for a link there.
class PairingLinkReceiver {
 public:
  virtual ~PairingLinkReceiver() = default;
  // An inbound link whose first line is a pairing line.
  virtual void take_pairing_link(LinkHandoff link) = 0;
  // The dialed link of a parked pairing landed: run the pairing over it and
  // own the link from here. False: nothing runs it, and the link releases it.
  virtual bool run_pending_pairing(const PendingBlePairing& pending, const DialedLink& link) {
    (void)pending, (void)link;
    return false;
  }
  // A parked pairing (not a quick-share rendezvous) whose dial produced no link.
  virtual void pending_pairing_failed(const PendingBlePairing& pending, const QvError& error) {
    (void)pending, (void)error;
  }
};
class QuickCodeLinkReceiver {
 public:
  virtual ~QuickCodeLinkReceiver() = default;
  // An inbound link whose first line is a quick-code line.
  virtual void take_quick_code_link(LinkHandoff link) = 0;
  // A typed quick-share code that waited for a link to this peer takes it.
  virtual bool take_dialed_quick_code_link(const DialedLink& link) {
    (void)link;
    return false;
  }
  // Fails whatever waits for a dial to `peer_key` (the rendezvous dial).
  virtual void fail_link_wait(std::string_view peer_key, const QvError& error) { (void)peer_key, (void)error; }
  // Hands a parked rendezvous pairing back to its rendezvous when that still
  // waits for a link; true when it was taken back.
  virtual bool return_pending_to_rendezvous(const PendingBlePairing& pending) {
    (void)pending;
    return false;
  }
  // A rendezvous pairing whose dial died: the window is reported failed;
  // true when `pending` was a rendezvous.
  virtual bool rendezvous_dial_died(const PendingBlePairing& pending, const QvError& error) {
    (void)pending, (void)error;
    return false;
  }
  // The peer's sealed "quick-share-end" opened under its quick-share key.
  virtual void on_quick_share_end(std::string_view device_id) { (void)device_id; }
  // A dialable advert carried a token that is not this device's own: true
  // when an armed rendezvous took the sighting (it dials the peripheral).
  virtual bool on_rendezvous_sighting(std::string_view peer_key, const std::array<std::uint8_t, 8>& token,
                                      std::int32_t rssi) {
    (void)peer_key, (void)token, (void)rssi;
    return false;
  }
};
class EnrollLinkReceiver {
 public:
  virtual ~EnrollLinkReceiver() = default;
  // An inbound link whose first line is an enrollment line.
  virtual void take_enroll_link(LinkHandoff link) = 0;
  // An enrollment that waited for a link to this peer: with a raw conn the
  // join runs over it (true); without one it is dropped (false).
  virtual bool take_dialed_enroll_link(const DialedLink& link) {
    (void)link;
    return false;
  }
  // Drops the enrollment that waits for a link to `peer_key`, if any.
  virtual void drop_enroll_wait(std::string_view peer_key) { (void)peer_key; }
};
// The account invites that wait for their dialed link.
class InviteLinkReceiver {
 public:
  virtual ~InviteLinkReceiver() = default;
  // An invite waits for this peer and the link has a raw conn: the invite is
  // sent over it. The invite's id when one was taken.
  virtual std::optional<std::string> take_invite_link(const DialedLink& link) {
    (void)link;
    return std::nullopt;
  }
  // Fails the invite that waits for `peer_key` with `reason`; its id when
  // one waited.
  virtual std::optional<std::string> fail_invite(std::string_view peer_key, std::string_view reason) {
    (void)peer_key, (void)reason;
    return std::nullopt;
  }
  // A "link-enroll" on a new lane of a proven link, opened under the peer's
  // pairing key: `line` is the lane's first enroll line. Must return soon.
  virtual void take_link_enroll(std::string_view conn_id, std::string_view device_id,
                                const std::array<std::uint8_t, 16>& lane, std::string line) {
    (void)conn_id, (void)device_id, (void)lane, (void)line;
  }
};
class ControlLineReceiver {
 public:
  virtual ~ControlLineReceiver() = default;
  virtual void take_control_link(LinkHandoff link) = 0;
  // One line of an adopted link, as its post-pairing listener read it
  // (`line.peer_key` holds the peer's device id): served, skipped, or the
  // error the listener logs. Nothing by default.
  virtual boost::asio::awaitable<Status> dispatch_adopted_line(LinkHandoff line);
};

// The authentication of links the link runs with a paired peer's key: the
// nonce an inbound link offers in its "mtu-adv", the challenge a dialed link
// opens with, and the answers of the exchange its dispatcher hands over. One
// table holds every open challenge and nonce, keyed by conn id.
class LinkAuthPort {
 public:
  virtual ~LinkAuthPort() = default;
  // A fresh 16-byte nonce recorded for the conn; none when a challenge is
  // open on it or the table is full.
  virtual std::optional<std::array<std::uint8_t, 16>> offer_link_nonce(std::string_view conn_id) = 0;
  virtual void send_reconnect_challenge(std::string_view conn_id, std::string_view device_id) = 0;
  // A challenge (ours or the peer's) still waits for its answer on the conn.
  virtual bool challenge_open(std::string_view conn_id) = 0;
  virtual void forget_conn(std::string_view conn_id) = 0;
  virtual Status on_reconnect_challenge(std::string_view conn_id, std::string_view peer_key,
                                        const wires::ReconnectChallenge& m) = 0;
  virtual void on_reconnect_proof(std::string_view conn_id, std::string_view peer_id, const wires::ReconnectProof& m) = 0;
  virtual void on_reconnect_confirm(std::string_view conn_id, const wires::ReconnectConfirm& m) = 0;
  // Whether the opener was accepted (the conn attributed to its claimed id).
  virtual bool on_link_opener(std::string_view conn_id, std::string_view peer_key, const wires::LinkOpener& m) = 0;
  // The opener this device sends over the peer's offered nonce, and the lane
  // of its key ("paired"); none without a key for the peer or an identity.
  virtual std::optional<std::pair<wires::LinkOpener, std::string>> make_link_opener(
      std::string_view device_id, const std::array<std::uint8_t, 16>& nonce) = 0;
  // The conn's first seal-salt advert that carries a MAC has arrived (the
  // dialed side sends its own only after the dialer's confirm).
  virtual void on_proven_seal_salt(std::string_view) {}
};
// A dialed link of a known peer that is handed to its proof (the cert-link
// arm); true when a task took it.
class DialedLinkReceiver {
 public:
  virtual ~DialedLinkReceiver() = default;
  virtual bool take_dialed_link(std::string_view conn_id, std::string_view peer_key,
                                std::shared_ptr<BleRawConn> raw) = 0;
};

// The services links are handed to; a missing one is replaced by a stand-in
// that logs the hand-off at debug level and releases the link.
struct LinkReceivers {
  std::shared_ptr<PairingLinkReceiver> pairing;
  std::shared_ptr<QuickCodeLinkReceiver> quick_code;
  std::shared_ptr<EnrollLinkReceiver> enroll;
  std::shared_ptr<InviteLinkReceiver> invite;
  std::shared_ptr<ControlLineReceiver> dispatcher;
  std::shared_ptr<DialedLinkReceiver> dialed;
};

// Seals a control message for a peer into one "sealed" line with the seal
// context of the peer's control wire. Nothing is ever sent in the clear in
// its place.
class ControlSealPort {
 public:
  enum class Refusal : std::uint8_t {
    NoMaterial,  // no control-seal material for this peer
    Busy,        // the peer's seal is in use right now
  };
  virtual ~ControlSealPort() = default;
  virtual std::expected<std::string, Refusal> seal_for_peer(std::string_view device_id, std::string_view conn_id,
                                                            const wires::ControlMessage& msg) = 0;

  // Which key opened a peer's carrier: what the carrier may hold depends on it.
  enum class KeyKind : std::uint8_t {
    Pairing,     // the peer's pairing record
    QuickShare,  // a record-free quick-share session
    CertLink,    // a link a certificate key exchange proved (an account, not a pairing)
  };
  struct Opened {
    KeyKind kind = KeyKind::Pairing;
    std::array<std::uint8_t, 16> lane{};  // the carrier's lane, where a reply goes
    crypto::Bytes plaintext;
  };
  enum class OpenRefusal : std::uint8_t {
    NoKey,       // no key this device holds opens the peer's carriers
    OpenFailed,  // replay, reflection or tamper
  };
  // Opens one carrier frame from the peer under its control-seal context.
  virtual std::expected<Opened, OpenRefusal> open_from_peer(std::string_view /*device_id*/, crypto::ByteView /*frame*/) {
    return std::unexpected(OpenRefusal::NoKey);
  }
  // Seals `msg` for the peer on `lane` (the lane a carrier came in on).
  virtual std::expected<std::string, Refusal> seal_reply(std::string_view /*device_id*/,
                                                         const std::array<std::uint8_t, 16>& /*lane*/,
                                                         const wires::ControlMessage& /*msg*/) {
    return std::unexpected(Refusal::NoMaterial);
  }
  // This device's seal-salt advert for the peer, with its MAC when the peer
  // is paired; none: the link sends its bare half.
  virtual std::optional<wires::SealSalt> seal_salt_advert_for_peer(std::string_view /*device_id*/) {
    return std::nullopt;
  }
};

// A beacon heard on the air, as the sighting entry hands it on.
struct BleSighting {
  std::string peer_key;
  bool identity_form = false;
  bool hidden = false;
  std::string token_hex;  // 16 lowercase hex digits
  std::int32_t rssi = 0;
};

// Who hears of every device the BLE layer finds (the shell reports them to
// the front end): the device's id as the link knows it, the beacon's token,
// the signal strength in dBm.
class BleDiscoveryListener {
 public:
  virtual ~BleDiscoveryListener() = default;
  virtual void on_device_found(std::string_view device_id, crypto::ByteView token, std::int32_t rssi) = 0;
};

// Where sightings go besides the link's own bookkeeping (the unified device
// list and the shell's BLE discovery listener), and where the link reads the
// visible key the list recorded for a BLE key.
class DiscoverySink {
 public:
  virtual ~DiscoverySink() = default;
  virtual void on_ble_sighting(const BleSighting& sighting) = 0;
  // The peer's visible key (16 lowercase hex digits) as the unified list
  // records it for `ble_key` (compared without regard to ASCII case), or none.
  virtual std::optional<std::string> visible_key_of(std::string_view ble_key) = 0;
  // The device's reconnect state for its unified row: 1 reconnecting, 4
  // paused (with a note).
  virtual void set_reconnect_state(std::string_view device_id, std::uint8_t kind, std::string_view note) {
    (void)device_id, (void)kind, (void)note;
  }
};

// What this device shows and proves on its links.
struct LocalBleIdentity {
  // This device's BLE-visible token as 16 lowercase hex digits; none while
  // the key store holds no nearby identity.
  std::optional<std::string> visible_key_hex;
  // This device's id (64 lowercase hex digits), empty when unprovisioned.
  std::string device_id;
  // This boot's seal salt, hex.
  std::string seal_salt_hex;
};

}  // namespace qv::ble
