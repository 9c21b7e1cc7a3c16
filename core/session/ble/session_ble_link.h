// The core session's BLE link: made from the session's nearby identity, boot
// seal salt, runtime, task list and clock (a WaitClock when the session was
// opened with one, else the system's), kept in the session's BLE slot, and
// seen by the rest of the core through ports::BleLinkPort.
//
// Thread-safe; making the link blocks briefly on the key store.
#pragma once

#include <functional>
#include <memory>

#include "core/domain/error.h"
#include "core/ports/ble/ble_link_port.h"
#include "core/transports/ble/ble_link.h"

namespace qv::session {
class CoreSession;
}

namespace qv::ble {

struct SessionBleLinkOptions {
  BleTimings timings;
  // Null: nobody is known (until the pairing and contact services fill it).
  std::shared_ptr<PeerTrustPort> trust;
  // Where sightings go besides the link; may be null.
  std::function<void(const BleSighting&)> on_sighting;
  LinkReceivers receivers;
  // Null: no peer has control-seal material (nothing sealed is sent).
  std::shared_ptr<ControlSealPort> seal;
  std::shared_ptr<LinkAuthPort> auth;  // null: links with paired peers stay unproven
  std::shared_ptr<SessionHelloService> session_hello;  // null: certless hellos are skipped
  std::function<Status(std::string_view device_id, std::string_view conn_id)> on_unknown_peer;
  std::function<void(std::string_view peer_key, const QvError& error)> on_dial_timed_out;
  std::function<void(std::string_view conn_id, std::string_view device_id, std::string_view payload)> on_pair_state;
  decltype(BleLinkDeps::on_candidates) on_candidates;
  decltype(BleLinkDeps::on_cert_hello) on_cert_hello;
  decltype(BleLinkDeps::on_friend_dial) on_friend_dial;
  decltype(BleLinkDeps::on_friend_ask) on_friend_ask;
  std::shared_ptr<SessionLanePort> session_lanes;
  decltype(BleLinkDeps::on_mesh_notice) on_mesh_notice;
  decltype(BleLinkDeps::on_offer_line) on_offer_line;
};

// The discovery side of the session's link: remembers the visible key each
// BLE key's beacon carried (what the unified list records for it) and hands
// every sighting on.
class SessionBleDiscovery final : public DiscoverySink {
 public:
  explicit SessionBleDiscovery(std::function<void(const BleSighting&)> on_sighting)
      : on_sighting_(std::move(on_sighting)) {}
  void on_ble_sighting(const BleSighting& sighting) override;
  std::optional<std::string> visible_key_of(std::string_view ble_key) override;

 private:
  std::function<void(const BleSighting&)> on_sighting_;
  NamedMutex<std::map<std::string, std::string, std::less<>>> keys_{"ble visible keys lock"};
};

// Makes the session's link (replacing one made before) and stores it in the
// session. InvalidArgument for timings check_ble_timings refuses; Keystore
// "Nearby device identity unprovisioned (no device key / TLS cert)" while the
// key store holds no nearby identity.
Result<std::shared_ptr<BleLink>> make_session_ble_link(session::CoreSession& core, SessionBleLinkOptions options);
// The session's link, or null before one was made.
std::shared_ptr<BleLink> session_ble_link(session::CoreSession& core);

// The link as the core session's services see it.
std::shared_ptr<ports::BleLinkPort> make_ble_link_port(std::shared_ptr<BleLink> link);

}  // namespace qv::ble
