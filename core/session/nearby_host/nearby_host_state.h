// What the nearby send and receive paths and the control engine ask of the
// core session, as one object: its own per-peer tables (peer mirrors,
// cert-link keys, the mirror notify hook, unverified peer addresses, the rung
// each send took) and the lookups it forwards to the session's BLE link and
// pairing state. Operations whose state belongs to another service reach it
// through `NearbyHostPorts`; an empty port answers "none" (or does nothing),
// so a path that asks before its service is wired in falls through.
//
// This header holds the interface; services add their operations here, each
// forwarding to the state that owns it.
//
// One per core session (session_nearby_host). Thread-safe: each table has its
// own lock, held only for its lookup or change; none is held while calling out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/domain/capped_ordered_map.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/domain/named_mutex.h"
#include "core/ports/transports/control_transport.h"
#include "core/services/friends/synced_contact.h"
#include "core/session/nearby_host/mesh_roster_waits.h"
#include "core/wires/control/session_setup_messages.h"

namespace qv::session {
class CoreSession;
}
namespace qv::ble {
class BleLink;
}

namespace qv::nearby {

class ControlMirror;

using SessionKey16 = std::array<std::uint8_t, 16>;
// Puts a wire under a session's control seal; null when it cannot.
using StandbySeal = std::function<std::shared_ptr<ports::ControlTransport>(std::shared_ptr<ports::ControlTransport>)>;

inline constexpr std::size_t kUnverifiedPeersCap = 256;
inline constexpr std::size_t kSendRungsCap = 256;

// The ports of operations whose state other services own.
struct NearbyHostPorts {
  // The seal-salt and pair-check step after a verified reconnect.
  std::function<void(std::string_view device_id, std::string_view conn_id)> check_reconnect_auth;
  // The friend account a device belongs to.
  std::function<std::optional<std::string>(std::string_view device_id)> friend_account_of_device;
  // Whether a contact may reach this device (its device access list).
  std::function<bool(std::string_view account_id)> contact_gate;
  // The user's label for a friend account.
  std::function<std::optional<std::string>(std::string_view account_id)> friend_label_name;
  // An unknown-peer answer on a conn that proved the pairing key: the
  // peer-transfer gate downgrades the stale pairing; empty: nothing happens.
  std::function<Status(std::string_view device_id, bool sender)> peer_transfer_gate;
};

// Who to tell when a mirrored send moves: its key, the object, and the label
// naming the caller.
struct MirrorNotifyHook {
  std::string key;
  std::shared_ptr<void> target;
  std::string label;
};

class NearbyHostState {
 public:
  explicit NearbyHostState(std::weak_ptr<session::CoreSession> core, NearbyHostPorts ports = {})
      : core_(std::move(core)), ports_(std::move(ports)) {}

  // --- peer mirrors ---
  // Drops the peer's mirrors that ended, then appends this one. `seal` puts
  // a standby wire of the session under its seal (empty: admitted as it is).
  void register_peer_mirror(std::string_view device_id, const SessionKey16& session_id,
                            const std::shared_ptr<ControlMirror>& mirror, StandbySeal seal = {});
  // The peer's live mirrors, oldest first.
  std::vector<std::pair<SessionKey16, std::shared_ptr<ControlMirror>>> peer_mirrors(std::string_view device_id) const;
  // The live mirror of one session of the peer and its seal.
  std::optional<std::pair<std::shared_ptr<ControlMirror>, StandbySeal>> peer_mirror(std::string_view device_id,
                                                                                    const SessionKey16& session_id) const;

  // --- cert-link keys ---
  void set_cert_link_key(std::string_view device_id, crypto::SecretBytes key);
  bool has_cert_link_key(std::string_view device_id) const;
  void forget_cert_link_keys(std::string_view device_id);

  // --- mirror notify hook ---
  void set_mirror_notify_hook(MirrorNotifyHook hook);
  std::optional<std::string> mirror_notify_key() const;

  // --- bounded recency tables ---
  // The last address seen for a device not proven yet ("ip:port").
  void note_unverified_peer(std::string_view device_id, std::string address);
  std::optional<std::string> unverified_peer(std::string_view device_id) const;
  std::optional<std::string> forget_unverified_peer(std::string_view device_id);
  // Which rung carried a send.
  void note_send_rung(std::string_view send_key, std::uint8_t rung);
  std::optional<std::uint8_t> take_send_rung(std::string_view send_key);

  // --- forwarded to the session's link and services ---
  std::optional<std::string> ble_handle_of(std::string_view device_id) const;
  // The peer's highest peer-transfer state; `fallback` without a link or rows.
  std::uint8_t peer_transfer_state(std::string_view device_id, std::uint8_t fallback) const;
  void check_reconnect_auth(std::string_view device_id, std::string_view conn_id) const;
  std::optional<std::string> friend_account_of_device(std::string_view device_id) const;
  // With a contact, the contact gate's answer; without one, yes.
  bool contact_gate_optional(const std::optional<std::string>& account_id) const;
  bool contact_gate(std::string_view account_id) const;
  std::optional<std::string> friend_label_name(std::string_view account_id) const;
  // The saved friend whose account signed the hello's certificate.
  std::optional<friends::SyncedContact> resolve_friend_dial_contact(const wires::SessionHello& hello) const;
  // The friend's handle (none for a contact that is not a friend).
  std::optional<std::string> contact_handle(std::string_view account_id) const;

  // --- unknown-peer answers ---
  // A paired peer said it does not know this device. Without a conn nothing
  // changes; on a conn that proved the pairing key the peer-transfer gate
  // decides; elsewhere the answer is a strike, and the third distinct conn
  // of a peer with a pairing record (not one of this account's devices)
  // downgrades the pairing ("pair-lost"). The strikes are the pair-state
  // engine's table, which its matching pair-acks clear.
  Status handle_unknown_peer_nack(std::string_view device_id, std::optional<std::string_view> conn_id, bool sender);
  // Siblings' records waiting for the roster that follows them on a link.
  const std::shared_ptr<session::MeshRosterWaits>& mesh_roster_waits() const { return mesh_roster_waits_; }

 private:
  std::shared_ptr<ble::BleLink> link() const;

  std::weak_ptr<session::CoreSession> core_;
  NearbyHostPorts ports_;
  struct PeerMirror {
    SessionKey16 sid{};
    std::weak_ptr<ControlMirror> mirror;
    StandbySeal seal;
  };
  NamedMutex<std::unordered_map<std::string, std::vector<PeerMirror>>> mirrors_{"peer mirrors lock"};
  NamedMutex<std::unordered_map<std::string, crypto::SecretBytes>> cert_link_keys_{"cert link keys lock"};
  NamedMutex<std::optional<MirrorNotifyHook>> notify_hook_{"mirror notify lock"};
  NamedMutex<CappedOrderedMap<std::string>> unverified_{"unverified peers lock", kUnverifiedPeersCap};
  NamedMutex<CappedOrderedMap<std::uint8_t>> send_rungs_{"send rungs lock", kSendRungsCap};
  std::shared_ptr<session::MeshRosterWaits> mesh_roster_waits_ = std::make_shared<session::MeshRosterWaits>();
};

// The session's host, made on first use.
std::shared_ptr<NearbyHostState> session_nearby_host(session::CoreSession& core);

}  // namespace qv::nearby
