// The core session's nearby pairing: made at open (when the nearby identity
// exists) with the records of pairings.bin, or on first use; it serves the
// pairing lines the LAN control listener hands over and feeds verified peers
// into the unified device list.
#pragma once

#include <memory>

#include "core/domain/error.h"

namespace qv::session {
class CoreSession;
class SessionHooks;
}  // namespace qv::session

namespace qv::ble {
struct SessionBleLinkOptions;
class BleLink;
}  // namespace qv::ble

namespace qv::pairing {

class NearbyPairing;
class BlePairingReceiver;
class PairingLinkAuth;

// What pairing puts into the session's BLE link; bind it to the link once
// the link is made.
struct BlePairingAttachment {
  std::shared_ptr<BlePairingReceiver> receiver;
  std::shared_ptr<PairingLinkAuth> auth;
  void bind(const std::shared_ptr<ble::BleLink>& link);
};

// The open step that loads the pairing records.
inline constexpr int kPairingOpenStep = 17;

// The session's pairing service, made when there is none yet; Keystore
// "Nearby device identity unprovisioned (no device key / TLS cert)" while the
// key store holds no nearby identity. Thread-safe; blocks on the disk once.
Result<std::shared_ptr<NearbyPairing>> session_nearby_pairing(session::CoreSession& core);
// The service when one was made, else null.
std::shared_ptr<NearbyPairing> session_nearby_pairing_if_made(session::CoreSession& core);

// Puts pairing into the options the session's BLE link is made with: the
// trust answers of the pairing records, the receiver of pairing links and the
// authentication of links with paired peers. Keystore error while there is
// no nearby identity (the options stay as they were).
Result<BlePairingAttachment> attach_pairing_to_ble_link(session::CoreSession& core, ble::SessionBleLinkOptions& options);

// The session's BLE link, made on first use with pairing wired in (when the
// nearby identity exists; without one the link knows nobody). The link's
// errors (timings, identity) are returned.
Result<std::shared_ptr<ble::BleLink>> session_ble_link_with_pairing(session::CoreSession& core);

// Joins the open (the load of pairings.bin) and sign-out's unpair of every
// paired device. Once per registry.
void join_pairing_session_hooks(session::SessionHooks& hooks);

}  // namespace qv::pairing
