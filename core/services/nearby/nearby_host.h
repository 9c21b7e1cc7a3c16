// NearbyHost: the core session as the nearby service sees it. Every ladder,
// rung, send and receive driver of the service reaches core state only
// through this interface, held as one shared handle; the core session
// implements it (core/session/nearby_host), tests script it.
//
// Each operation answers "none" by default, which stands until its owner
// exists; an implementation overrides what it has. Operations are called on
// the caller's thread (an offload thread for the ladders, a runtime worker for
// the asynchronous ones) with no lock of the service held; none may call back
// into the service. The asynchronous ones run on the caller's executor.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/identity/cert/device_cert.h"
#include "core/platform/wait_clock.h"
#include "core/ports/transports/control_transport.h"
#include "core/ports/transports/data_rung.h"
#include "core/ports/transports/socket_endpoint.h"
#include "core/services/nearby/anchor_rung.h"
#include "core/services/nearby/key_material.h"
#include "core/services/nearby/pairing_peers.h"
#include "core/services/nearby/path_probe.h"
#include "core/services/nearby/records/nearby_peer_record.h"
#include "core/services/nearby/wire_kind.h"
#include "core/services/peer_wifi/state/group_hold.h"
#include "core/services/peer_wifi/state/peer_wifi_env.h"
#include "core/services/sessions/session_types/send_file.h"
#include "core/services/sessions/session_types/session_keys.h"
#include "core/wires/control/control_message.h"

namespace qv {
class SafeRuntime;
}
namespace qv::sm {
class PeerTransferTable;
}
namespace qv::control_seal {
class ControlSealState;
}
namespace qv::sessions {
class GuidanceRegistry;
class IncomingNearbyListener;
class NearbyConsentRegistry;
class SendListener;
class SendSessionHandle;
struct SessionTimeouts;
}

namespace qv::transports {
class TransportProvider;
}

namespace qv::nearby {

class RungMarks;
class HealCooldowns;

// The device classes of the account classifier.
inline constexpr std::uint8_t kDeviceClassOwn = 0;
inline constexpr std::uint8_t kDeviceClassFriend = 1;
inline constexpr std::uint8_t kDeviceClassOther = 6;

// A peer's keys over a live certificate-authenticated BLE link.
struct CertLinkKeys {
  crypto::SecretBytes link_secret;
  crypto::Ed25519PublicKey peer_device_key{};
  std::string peer_name;
  std::string peer_type;
  std::string peer_tls_fingerprint;
};

// How a certificate hello's sender resolves on this device.
struct HelloSender {
  enum class Kind : std::uint8_t { SameAccount, Friend };
  Kind kind = Kind::SameAccount;
  std::string friend_account;  // 64 hex, for a friend
  crypto::Ed25519PublicKey friend_account_key{};
};

// What the core session needs to start the sender session of a send whose
// key exchange and path pick are done.
class ControlMirror;
// Puts a new control line of a session under the session's control seal;
// null when it cannot.
using SealLine = std::function<std::shared_ptr<ports::ControlTransport>(std::shared_ptr<ports::ControlTransport>)>;

struct NearbySendResume {
  sessions::SessionId session_id{};
  std::shared_ptr<ports::ControlTransport> control;  // the session's sealed control line
  ports::SocketEndpoint data_addr;
  crypto::X25519PublicKey own_eph_pub{};
  crypto::SecretBytes transfer_key;
  std::shared_ptr<sessions::SendListener> listener;
  std::string peer_device_id;
  std::string peer_name;
  std::string peer_tls_fingerprint;
  // Set when `data_addr` is on a direct Wi-Fi group the send formed: leaves it (once).
  std::function<void()> group_release;
  // Set on the server path: the open WebRTC lane and the rung that reopens
  // it (`data_addr` is unused then).
  std::shared_ptr<ports::DataPath> data;
  std::shared_ptr<ports::DataRung> rung;
  // The session's control mirror, how a new LAN line is put under the
  // session's seal, and what its LAN watcher probes: the peer's candidates
  // and the session's probe. No mirror: no watcher is armed.
  std::shared_ptr<ControlMirror> mirror;
  SealLine seal_line;
  std::vector<wires::Candidate> peer_candidates;
  ProbeContext probe;
  // This device's id and the peer's direct Wi-Fi advert from the pick: with
  // both, a send whose LAN path dies may form a group in the session.
  std::string own_device_id;
  std::optional<wires::PeerWifiCapsAdv> peer_wifi_caps;
  // Both devices offered the server's peer-to-peer path beside the local one
  // the send took: the send keeps a WebRTC rung over its control line.
  bool server_p2p_beside = false;
};

// A paired (or quick-share) send whose path pick is done: what the core
// needs to say hello, take the answer and start the sender session.
struct NearbyPairedOpen {
  sessions::SessionId session_id{};
  std::shared_ptr<ports::ControlTransport> control;  // the anchor's line, as the pick left it
  AnchorClass anchor_class = kAnchorClassLan;
  // The pick's proven line: the session's standby control wire (may be null),
  // a LAN line or one over the direct Wi-Fi group the pick formed.
  std::shared_ptr<ports::ControlTransport> probe_line;
  WireKind probe_kind = WireKind::Lan;
  // Set when `data_addr` is on that group: leaves it (once).
  std::function<void()> group_release;
  // What the session's LAN watcher probes: the peer's candidates and the session's probe.
  std::vector<wires::Candidate> peer_candidates;
  ProbeContext probe;
  std::optional<wires::PeerWifiCapsAdv> peer_wifi_caps;  // the peer's advert during the pick
  bool server_p2p_beside = false;                    // as NearbySendResume's
  ports::SocketEndpoint data_addr;                   // the confirmed data plane
  NearbyPeerRecord record;
  KexCredentials credentials;  // this device's nearby identity
  std::vector<sessions::SendFile> files;
  std::shared_ptr<sessions::SendListener> listener;
};

// Where a receive asks its user: the core's consent cards, the shell's
// listener (null: nobody is shown the card), the negotiation rows and the
// card's lifetime.
struct NearbyConsentPort {
  sessions::NearbyConsentRegistry* registry = nullptr;
  std::shared_ptr<sessions::IncomingNearbyListener> listener;
  std::shared_ptr<sm::PeerTransferTable> peer_transfer;
  std::chrono::milliseconds ttl{1'800'000};
};

class NearbyHost {
 public:
  virtual ~NearbyHost() = default;

  // --- clocks and tables
  // Reads and sleeps of every bound of the service.
  virtual const WaitClock& clock() const { return system_wait_clock(); }
  // The per-peer negotiation rows; null when the core keeps none.
  virtual sm::PeerTransferTable* peer_transfer() { return nullptr; }
  // The rung-mark cache; null when the core keeps none.
  virtual RungMarks* rung_marks() { return nullptr; }
  // The lane heal's per-peer cooldowns; null: every heal may run.
  virtual HealCooldowns* heal_cooldowns() { return nullptr; }

  // --- who the peer is
  virtual bool is_revoked(std::string_view /*peer*/) { return false; }
  virtual bool has_pairing_record(std::string_view /*peer*/) { return false; }
  // kDeviceClassOwn, kDeviceClassFriend or kDeviceClassOther; an error when
  // the roster cannot be read.
  virtual Result<std::uint8_t> classify_device(std::string_view /*peer*/) { return kDeviceClassOther; }
  // A control trust record of kind 0 or 1 exists for the peer.
  virtual bool has_ble_peer_binding(std::string_view /*peer*/) { return false; }
  // The pairing service's "ended quick peers" set holds the peer.
  virtual bool is_ended_quick_peer(std::string_view /*peer*/) { return false; }
  virtual std::string peer_label(std::string_view /*peer*/) { return {}; }
  // The peer is in the unpair guard.
  virtual bool is_paired_peer(std::string_view /*peer*/) { return false; }
  // Classified, or bound to a contact.
  virtual bool is_known_device(std::string_view /*peer*/) { return false; }
  // The peer proved it lost its half of the pairing.
  virtual void honor_unknown_peer_nack(std::string_view /*peer*/) {}

  // --- the network
  virtual bool has_signal_url() { return false; }
  // The class byte of current_network_cost (3: no usable network).
  virtual std::uint8_t network_cost() { return 2; }

  // --- BLE
  virtual void release_idle_peer_ble_link(std::string_view /*peer*/) {}
  virtual std::optional<std::string> lookup_ble_handle(std::string_view /*peer*/) { return std::nullopt; }
  // Found (and its last-seen time refreshed) a live quick-share record.
  virtual bool touch_quick_share_record(std::string_view /*peer*/) { return false; }
  // The friend device keys on the connection `handle`.
  virtual bool friend_ble_peer_for(std::string_view /*handle*/, std::string_view /*peer*/) { return false; }
  // A sibling's authenticated BLE peer without a running post-pairing session.
  virtual bool authenticated_ble_peer_for(std::string_view /*handle*/, std::string_view /*peer*/) { return false; }
  // Re-dials the BLE transfer link and answers its control line. Blocking.
  virtual Result<std::shared_ptr<ports::ControlTransport>> ble_transfer_reconnect_sync(std::string_view peer) {
    return fail(ErrorKind::Transport, "no BLE link for " + std::string(peer));
  }
  // Moves a proven BLE link that went silent under an exchange to
  // needs-redial; logs only when it moved.
  virtual void mark_exchange_stranded(std::string_view /*peer*/) {}
  // A live authenticated BLE link to the peer exists.
  virtual bool has_live_ble_link(std::string_view /*peer*/) { return false; }
  // Registers a session's control mirror under its peer, so an
  // authenticated BLE link to the peer gives it a standby lane (put under
  // the session's seal by `seal`).
  virtual void control_peer_mirror_open(std::string_view /*peer*/, const sessions::SessionId& /*sid*/,
                                        const std::shared_ptr<ControlMirror>& /*mirror*/, SealLine /*seal*/) {}
  // The seal-salt advert the peer's BLE link carried (the link keeps these
  // lines for itself); none without a link.
  virtual std::optional<wires::SealSaltAdv> ble_link_seal_salt(std::string_view /*peer*/) { return std::nullopt; }
  // The cert-link keys of the peer, only on a BLE anchor (the peer directory,
  // then the friend-link hook).
  virtual std::optional<CertLinkKeys> cert_link_keys(std::string_view /*peer*/, AnchorClass /*anchor*/) {
    return std::nullopt;
  }

  // --- the LAN
  // The pairing peers table's entry.
  virtual std::optional<PairingPeerSighting> lookup_pairing_peer(std::string_view /*peer*/) { return std::nullopt; }
  // The LAN address book's address of an own, friend or paired device, under
  // the book's freshness rule now.
  virtual std::optional<ports::SocketEndpoint> lan_address_for_dial(std::string_view /*peer*/) { return std::nullopt; }
  virtual std::optional<ports::SocketEndpoint> quick_share_address(std::string_view /*peer*/) { return std::nullopt; }
  virtual std::optional<ports::SocketEndpoint> friend_lan_sighting(std::string_view /*peer*/) { return std::nullopt; }
  // Some local interface can reach `addr`.
  virtual bool lan_reachable(const ports::SocketEndpoint& /*addr*/) { return false; }
  // Opens a LAN control line to `addr` (the connection only; the caller
  // bounds it and sends the opening line).
  virtual boost::asio::awaitable<Result<std::shared_ptr<ports::ControlTransport>>> dial_lan_control(
      ports::SocketEndpoint addr);
  // This device's seal-salt advert for the peer, the opening line of a dial.
  virtual std::optional<wires::ControlMessage> seal_salt_advert_for_peer(std::string_view /*peer*/) {
    return std::nullopt;
  }
  // Removes the peer from the pairing peers table and the unverified peers.
  virtual void evict_lan_dial_address(std::string_view /*peer*/) {}
  // This device's LAN control candidates (port 53318).
  virtual std::vector<wires::Candidate> local_lan_candidates() { return {}; }
  // The port of the peer's LAN data plane at a confirmed address.
  virtual std::uint16_t peer_data_port(std::string_view /*peer*/) { return 53317; }

  // --- the server
  // Opens the relay anchor; none: the rung is skipped (the signalling
  // connection did not come up).
  virtual std::optional<Result<std::shared_ptr<ports::ControlTransport>>> open_server_anchor(
      std::string_view /*peer*/, bool /*any_peer*/) {
    return std::nullopt;
  }
  // The relay reported the peer offline: marks it so in the unified list.
  virtual void note_peer_offline(std::string_view /*peer*/) {}

  // --- trust state (the lane heal)
  virtual std::string own_account_id() { return {}; }
  // The peer's tier: 0 same-account, 1 friend, 2 paired; none when unknown.
  virtual std::optional<std::uint8_t> peer_tier(std::string_view /*peer*/) { return std::nullopt; }
  virtual std::optional<std::string> friend_account_of_device(std::string_view /*peer*/) { return std::nullopt; }
  virtual Status run_key_chain_check() { return fail(ErrorKind::Transport, "no account server"); }
  virtual Status refresh_friends() { return fail(ErrorKind::Transport, "no account server"); }
  virtual Status follow_friend_keys(std::string_view /*friend_account*/) {
    return fail(ErrorKind::Transport, "no account server");
  }

  // --- the send's hand-over
  // The core's runtime; null when the host has none (scripted hosts).
  virtual SafeRuntime* runtime() { return nullptr; }
  // The guidance registry sends record in; null: the process's.
  virtual sessions::GuidanceRegistry* guidance_registry() { return nullptr; }
  virtual const sessions::SessionTimeouts* session_timeouts() { return nullptr; }
  // Where a direct Wi-Fi formation with a peer finds its adapter and records
  // its rows; the process's by default. No adapter there: no group is formed.
  virtual peer_wifi::PeerWifiEnv peer_wifi_env() { return {}; }
  // Leaves a quick-share send's group with the peer's quick-share session,
  // which gives it back when it ends; false (the caller keeps it) without one.
  virtual bool hold_quick_share_group(std::string_view /*peer*/, std::shared_ptr<peer_wifi::GroupHold> /*hold*/) {
    return false;
  }
  // Creates and registers the sender session.
  virtual Result<sessions::SendSessionHandle> nearby_send_resume(NearbySendResume resume);

  // --- the key exchange and the receive
  virtual Result<KexCredentials> local_kex_credentials() { return fail(ErrorKind::NoAccount); }
  virtual void record_proven_device(std::string_view /*account*/, const crypto::Ed25519PublicKey& /*device_key*/) {}
  // Resolves a certificate hello's sender; none: neither of this account nor
  // a friend.
  virtual std::optional<HelloSender> resolve_hello_sender(const wires::SessionHello& /*hello*/) {
    return std::nullopt;
  }
  // What the friend gate knows of a session from `friend_account`'s device:
  // the friend's standing auto-accept, whether the friend graph is fresh, and
  // whether this device accepted the friend's offer of the transfer
  // `transfer_id` recently. Nothing known by default.
  struct FriendGateFlags {
    bool auto_accept = false;
    bool graph_fresh = false;
    bool transfer_accepted = false;
  };
  virtual FriendGateFlags friend_gate(std::string_view /*friend_account*/, std::string_view /*transfer_id*/) {
    return {};
  }
  // The friend device access list admits the peer.
  virtual bool friend_device_allowed(std::string_view /*friend_account*/, std::string_view /*peer*/) { return false; }
  // A device of this account opened a sealed session from `from` on the LAN.
  virtual void note_inbound_sibling(std::string_view /*peer*/, const ports::SocketAddr& /*from*/) {}

  // A sibling whose certificate no longer verifies under this device's
  // account key, admitted pending the rotation chain: every account key this
  // device has held and the devices its rotations removed, to verify the
  // certificate under. None: not a device of this account's roster.
  virtual std::optional<AccountKeysTrust> heal_sibling_cert(const wires::SessionHello& /*hello*/) {
    return std::nullopt;
  }

  // --- one-shot requests on a sibling's or friend's lane (peer: its device id)
  virtual Status transfer_offer_line(std::string_view /*peer*/, std::string_view /*account*/,
                                     const wires::TransferOffer& /*offer*/) {
    return fail(ErrorKind::Protocol, "transfer-offer: this device keeps no offer inbox");
  }
  virtual Status transfer_offer_respond_line(std::string_view /*peer*/, const wires::TransferOfferRespond& /*answer*/) {
    return fail(ErrorKind::Protocol, "transfer-offer-respond: this device keeps no offer inbox");
  }
  virtual Status transfer_seen_line(std::string_view /*peer*/, const wires::TransferSeen& /*seen*/) { return {}; }
  // Compares seed epochs with the sibling over its sealed lane, then delivers
  // or awaits the rotation records. `pending_cert`: the sibling was admitted
  // pending the chain with this certificate, which must verify once the
  // records are installed (and so the sibling must be ahead).
  virtual boost::asio::awaitable<Status> seed_epoch_heal(std::shared_ptr<ports::ControlTransport> /*lane*/,
                                                         std::string /*peer*/, wires::SeedEpoch /*theirs*/,
                                                         std::optional<identity::SignedCertBody> /*pending_cert*/) {
    co_return fail(ErrorKind::Protocol, "seed-epoch: this device keeps no rotation store");
  }

  // --- profile gossip
  // A sibling's "profile-sync" on a sealed lane authenticated as `peer`: this
  // device's rows to answer with, or the refusal.
  virtual Result<wires::ProfileSync> answer_profile_sync(std::string_view /*peer*/, const wires::ProfileSync& /*rows*/) {
    return fail(ErrorKind::Protocol, "profile-sync refused: not a device of this account");
  }

  // --- paired and quick-share peers
  // This device's nearby identity (device key and seed, TLS fingerprint); the
  // certificate fields stay empty. Keystore error while unprovisioned.
  virtual Result<KexCredentials> local_nearby_credentials() {
    return fail(ErrorKind::Keystore, "Nearby device identity unprovisioned (no device key / TLS cert)");
  }
  // The peer's pairing record, else its live quick-share record.
  virtual std::optional<NearbyPeerRecord> nearby_peer_record(std::string_view /*peer*/) { return std::nullopt; }
  // The record whose pairing-authenticated peer ephemeral key is `eph_pub`
  // (pairing records first).
  virtual std::optional<NearbyPeerRecord> match_hello_record(const crypto::X25519PublicKey& /*eph_pub*/) {
    return std::nullopt;
  }
  // The paired device whose pairing key verifies the MAC of the seal-salt
  // advert a LAN line opened with; its half is recorded. None for an advert
  // without a MAC or one no record verifies. A quick-share peer is only
  // tried when its session was made from the line's `source` host: its key
  // is not vouched for by a pairing, so an address it never used names it
  // to nobody.
  virtual std::optional<std::string> identify_lan_dialer(const wires::SealSaltAdv& /*advert*/,
                                                         const std::optional<ports::SocketAddr>& /*source*/) {
    return std::nullopt;
  }
  // Records the peer's seal-salt half when `advert` is given (a changed half
  // of a paired peer needs its MAC), then the control-seal context of the
  // peer under the record's key and the joined salts.
  virtual Result<std::shared_ptr<control_seal::ControlSealState>> peer_seal_context(
      std::string_view /*peer*/, const wires::SealSaltAdv* /*advert*/, const NearbyPeerRecord& /*record*/) {
    return fail(ErrorKind::Internal, "no control service");
  }
  // Says hello, takes the sealed answer and starts the sender session.
  virtual Result<sessions::SendSessionHandle> nearby_send_open(NearbyPairedOpen open);
  // Where receives ask for consent; none: no card can be shown.
  virtual std::optional<NearbyConsentPort> consent_port() { return std::nullopt; }
  // What answers a sender's WebRTC offer; none: the offer is refused
  // "webrtc transport is not installed".
  virtual std::shared_ptr<transports::TransportProvider> webrtc_transports() { return nullptr; }
};

}  // namespace qv::nearby
